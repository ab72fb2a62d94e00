#pragma once

// The read-only service settings of cfvault.config (one JSON object, read
// once at construction and never written):
//
//   "authApiBase"  string  default kDefaultAuthApiBase
//   "gameApiBase"  string  default kDefaultGameApiBase
//   "gameTags"     string  default "win_release" when the build number (third
//                          field) of the program version is 9999 or 3, else ""
//   "payChannel"   string  default "norvane" when the build number is 3, else
//                          "windows"
//
// A missing or unreadable file, a value that is not a string, or an empty
// string: the default. featureVersion is always "0".
//
// Each getter returns a reference to its own process-wide string, valid for
// the process; it is refreshed from the loaded file at every call.
//
// Threads: built once in a thread-safe way; meant for the main thread.

#include <memory>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_config_file.h"
#include "launcher/common/mv_singleton_base.h"

namespace MORVA {
namespace Base {

class MVBASE_API MVConfigData {
public:
    static constexpr const char* kDefaultAuthApiBase = "https://auth-api.morva.net";
    static constexpr const char* kDefaultGameApiBase = "https://game-api.morva.net";

    const std::string& authApiBase() const;
    const std::string& gameApiBase() const;
    const std::string& gameTags() const;
    const std::string& payChannel() const;
    const std::string& featureVersion() const;

private:
    friend class Common::MVSingletonBase<MVConfigData>;
    MVConfigData();
    ~MVConfigData();

    std::unique_ptr<Common::MVConstConfigFile> m_file;
    mutable std::string m_authApiBase;
    mutable std::string m_gameApiBase;
    mutable std::string m_gameTags;
    mutable std::string m_payChannel;
    std::string m_featureVersion;
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVConfigData);
