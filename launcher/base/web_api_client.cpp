/*
 * Fetches one entry of the cloud configuration per call. Both public calls settle the user id and
 * the base URL first and hand them to fetch, which fills the message, runs it on a local engine
 * and picks the entry out of the response. The blocking call does this on its caller's thread, the
 * task on a worker. The state kept between calls is the base URL, which is read and written under
 * m_lock.
 */
#include "launcher/base/web_api_client.h"

#include "launcher/base/cloud_config_get.h"
#include "launcher/base/mv_config_data.h"
#include "launcher/base/mv_sdk_manager.h"
#include "launcher/base/mv_user_data_manager.h"
#include "launcher/common/mv_logger.h"
#include "launcher/common/web_api_engine.h"

MV_DEFINE_SINGLETON(MVBASE_API, MORVA::Base::WebApiClient);

namespace MORVA {
namespace Base {

using Common::MVSingletonBase;

WebApiClient::WebApiClient() = default;

WebApiClient::~WebApiClient() = default;

void WebApiClient::setApiUrlBase(const std::string& url) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_apiUrlBase = url;
}

std::string WebApiClient::baseUrl() const {
    {
        // The lock ends with this block, so MVConfigData is asked without it held and nothing done
        // there can wait on m_lock.
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_apiUrlBase.empty()) return m_apiUrlBase;
    }
    return MVSingletonBase<MVConfigData>::getInstance().gameApiBase();
}

// Static and handed all it needs, so it touches no member of the client. errorCode is written on
// an engine failure alone; a caller that wants to tell the outcomes apart has to set it
// beforehand.
std::shared_ptr<Common::MVDictionary> WebApiClient::fetch(const std::string& baseUrl,
                                                          const std::string& userId, const std::string& key,
                                                          const std::string& gameId, int& errorCode) {
    auto message = std::make_shared<WebApiMessage::CloudConfigGet>();
    message->SetBaseUrl(baseUrl);
    const MVSdkManager& sdk = MVSingletonBase<MVSdkManager>::getInstance();
    WebApiMessage::CloudConfigRequest& request = message->request();
    request.bizTypes = key;
    request.clientType = sdk.clientType();
    request.deviceType = sdk.deviceType();
    request.userId = userId;
    request.gameId = gameId;

    // An engine of its own: an engine runs one request at a time, and
    // checks from several threads may overlap.
    Common::WebApiEngine engine;
    const Common::WebApiEngine::ErrorCode code = engine.Do(message);
    if (code != Common::WebApiEngine::ErrorCode::Success) {
        errorCode = static_cast<int>(code);
        Common::MVLogger(Common::MVLogLevel::Error).Stream() << "failed at web API calling";
        return nullptr;
    }
    return WebApiMessage::CloudConfigEntry(message->response().configs.value(), key);
}

std::shared_ptr<Common::MVDictionary> WebApiClient::getCloudConfig(const std::string& key,
                                                                   const std::string& gameId,
                                                                   int& errorCode) {
    const std::string userId = MVSingletonBase<MVUserDataManager>::getInstance().userId();
    return fetch(baseUrl(), userId, key, gameId, errorCode);
}

pplx::task<WebApiClient::AsyncResult> WebApiClient::asyncGetCloudConfig(const std::string& key,
                                                                        const std::string& gameId) {
    const std::string userId = MVSingletonBase<MVUserDataManager>::getInstance().userId();
    // The task captures copies and not this, so a setApiUrlBase after this point does not redirect
    // a request already made.
    const std::string base = baseUrl();
    return pplx::create_task([base, userId, key, gameId] {
        AsyncResult result;
        int errorCode = 0;
        result.config = fetch(base, userId, key, gameId, errorCode);
        result.errorCode = errorCode;
        return result;
    });
}

}  // namespace Base
}  // namespace MORVA
