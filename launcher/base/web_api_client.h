#pragma once

// The launcher's cloud configuration client: entries of the service's cloud
// configuration by key, synchronously or as a task.
//
// A request goes to <base>/cfg/get, where <base> is the URL given to
// setApiUrlBase when one was given, else the game API base of the service
// settings (MVConfigData), with biztypes = the key, clienttype 0,
// devicetype 2, gameid = the game id and userid = the stored user id.
//
//   engine result not 0        errorCode = that result, an empty pointer and
//                              the ERROR line "failed at web API calling"
//   no entry for the key, an   an empty pointer; errorCode left as the
//   entry of another shape     caller set it (0 for the task)
//   the entry                  a new dictionary of the entry's JSON object
//
// Threads: getCloudConfig blocks its caller for the whole request and may
// run on any thread. Every request has its own engine, message and bodies,
// so requests may overlap. asyncGetCloudConfig reads the user id and the
// base URL on the calling thread (the launcher's main thread, which owns
// them), then runs the request on a worker thread of the task library;
// continuations chained with `then` run on such a thread too.

#include <pplx/pplxtasks.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_singleton_base.h"
#include "launcher/common/mv_variant.h"

namespace MORVA {
namespace Base {

class MVBASE_API WebApiClient {
public:
    struct AsyncResult {
        int32_t errorCode = 0;
        std::shared_ptr<Common::MVDictionary> config;
    };

    std::shared_ptr<Common::MVDictionary> getCloudConfig(const std::string& key, const std::string& gameId,
                                                         int& errorCode);
    pplx::task<AsyncResult> asyncGetCloudConfig(const std::string& key, const std::string& gameId);
    // "" goes back to the game API base.
    void setApiUrlBase(const std::string& url);

private:
    friend class Common::MVSingletonBase<WebApiClient>;
    WebApiClient();
    ~WebApiClient();

    // The base URL a request made now goes to.
    std::string baseUrl() const;
    static std::shared_ptr<Common::MVDictionary> fetch(const std::string& baseUrl, const std::string& userId,
                                                       const std::string& key, const std::string& gameId,
                                                       int& errorCode);

    mutable std::mutex m_lock;  // guards m_apiUrlBase
    std::string m_apiUrlBase;
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::WebApiClient);
