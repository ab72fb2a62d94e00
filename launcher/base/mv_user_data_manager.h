#pragma once

// What the launcher remembers per user between runs, in one JSON file,
// data.db (MVDirectoryManager::userConfigFilePath), opened read-write at
// construction (created when missing) and rewritten at once by every setter.
// Each getter reads its key from the loaded file at every call.
//
// Keys (exact strings, "sesssionKey" included):
//   "lastLaunchTime"        string     setter only
//   "morvaToken"            protected  "" when missing; kept in memory only
//                                      while the pay channel is "norvane"
//   "sesssionKey"           protected  ""
//   "openId", "userId"      string     ""
//   "userProfile"           object     {} (the feedback page reads "nickname")
//   "updateInfo"            object     {} (the last update check's entry)
//   "lastShowFeaturesVers"  string     ""
//   "keepRunningInSysTray"  integer    -1 (the user has not decided)
//   "showCreateLinkAlert"   integer    -1
// A value of another JSON type reads as the default; an integer getter
// takes a signed or unsigned JSON integer (a float, boolean or string is
// -1) and the setters write a signed one.
//
// Protected values (protected_value.h) reach the file only encrypted, as
// Base64 text. A stored text that does not decrypt, clear text written by
// hand included, reads as "" and logs one ERROR line for that text, so the
// user signs in again instead of a forged or damaged credential being sent.
// Each write of a protected value puts a new key in place first (the other
// protected value is stored anew under it), so a credential cleared or
// replaced cannot be read from any older copy of data.db: its ".bak", a
// ".bad" kept aside, or a copy put back by hand. A crash between the new key
// and the rewrite reads as signed out.
//
// Getters return references to members: valid for the manager's life, the
// content changing at the next call of the same getter or setter.
//
// Threads: the file object serialises its reads and writes; the members are
// not locked and each key has one writing thread: "updateInfo" the update
// check's worker, every other key the main thread. The profile and the
// update information have caches of their own for that reason.

#include <cstdint>
#include <memory>
#include <string>

#include "launcher/base/mvbase_export.h"
#include "launcher/common/mv_config_file.h"
#include "launcher/common/mv_singleton_base.h"
#include "launcher/common/mv_variant.h"

namespace MORVA {
namespace Base {

class MVBASE_API MVUserDataManager {
public:
    void lastLaunchTime(const std::string& value);

    const std::string& morvaToken() const;
    void morvaToken(const std::string& value);

    const std::string& sessionKey() const;
    void sessionKey(const std::string& value);

    const std::string& openId() const;
    void openId(const std::string& value);

    const std::string& userId() const;
    void userId(const std::string& value);

    const Common::MVDictionary& userProfile() const;
    void userProfile(const Common::MVDictionary& value);

    const Common::MVDictionary& updateInfo() const;
    void updateInfo(const Common::MVDictionary& value);

    const std::string& showFeaturesVers() const;
    void showFeaturesVers(const std::string& value);

    int keepRunningInSysTray() const;
    void keepRunningInSysTray(int value);

    int showCreateLinkAlert() const;
    void showCreateLinkAlert(int value);

private:
    friend class Common::MVSingletonBase<MVUserDataManager>;
    MVUserDataManager();
    ~MVUserDataManager();

    const std::string& readString(const char* key, std::string& slot) const;
    const std::string& readProtected(const char* key, std::string& slot, std::string& lastRefused) const;
    void writeProtected(const char* key, const std::string& value);
    int readInteger(const char* key, int32_t& slot) const;

    mutable std::string m_lastLaunchTime;
    mutable std::string m_morvaToken;
    mutable std::string m_sessionKey;
    mutable std::string m_openId;
    mutable std::string m_userId;
    mutable Common::MVDictionary m_userProfile;
    mutable Common::MVDictionary m_updateInfo;
    mutable std::string m_showFeaturesVers;
    mutable int32_t m_keepRunningInSysTray = -1;
    mutable int32_t m_showCreateLinkAlert = -1;
    // The stored texts last refused, so a refused value logs once.
    mutable std::string m_refusedToken;
    mutable std::string m_refusedSessionKey;
    std::unique_ptr<Common::MVConfigFile> m_file;
};

}  // namespace Base
}  // namespace MORVA

MV_DECLARE_SINGLETON(MVBASE_API, MORVA::Base::MVUserDataManager);
