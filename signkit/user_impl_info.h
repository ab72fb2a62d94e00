#pragma once

// The base of every account: the user's strings, the host's settings (web
// API base, application name, callback) and the remembered ZK account in
// the player's settings store.
//
// Threads: m_lock guards every field; any thread may call any method. The
// getters copy under m_lock into a per-thread buffer of that getter (see
// IUser), so a sign-in or sign-out on another thread never frees the text a
// reader holds. Events are raised outside m_lock.

#include "signkit/user.h"

#include "outside/corekit/crit_sec_lock.h"

#include <string>

namespace cg::client::user {

class UserImplInfo : public IUser {
public:
    UserImplInfo();
    ~UserImplInfo() override;
    UserImplInfo(const UserImplInfo&) = delete;
    UserImplInfo& operator=(const UserImplInfo&) = delete;

    const char* reservedString1() override;
    const char* sessionKey() override;
    const char* morvaToken() override;
    const char* userId() override;
    const char* reservedString2() override;
    const char* gender() override;
    const char* headUrl() override;
    const char* nickname() override;

    // A null text is ignored.
    void setApiBase(const char* base) override;
    void setCallback(IUserCallback* callback) override;
    void setAppName(const char* name) override;

    // Signs the strings out: empties the user id, session key, launch token,
    // reserved string 2, gender, head URL and nickname. The host's settings
    // and the client version stay.
    void clearUserInfo();

    // Remembers (or forgets) the signed-in ZK account as "openid" of the
    // group "zkauth" in the player's settings store of the application
    // name. The outcome is not reported; a failure leaves the file as it was.
    void saveOpenId(const char* openId);
    void deleteOpenId();

protected:
    // Copies of the host's settings for an account's worker.
    std::string apiBase();
    std::string appName();
    // The client version sent with every request, read from this library's
    // version the first time a request needs it.
    std::string clientVersion();
    bool signedIn();

    // The strings of a completed sign-in, set together under m_lock; the
    // launch token is left as it is.
    void setSignedInUser(const std::string& userId, const std::string& sessionKey, const std::string& gender,
                         const std::string& headUrl, const std::string& nickname);

    // Calls the host's callback, if set, outside m_lock.
    void raise(int kind, int code, int subCode);

    // The text of field, copied under m_lock into the caller's buffer.
    const char* copyOut(const std::string& field, std::string& buffer);

    corekit::CCGAutoCriticalSection m_lock;
    std::string m_apiBase;
    std::string m_appName;
    IUserCallback* m_callback = nullptr;  // not owned
    std::string m_reservedString1;        // never filled
    std::string m_userId;
    std::string m_sessionKey;
    std::string m_morvaToken;       // launch token
    std::string m_reservedString2;  // never filled; only cleared
    std::string m_gender;
    std::string m_headUrl;
    std::string m_nickname;
    std::string m_clientVersion;
};

}  // namespace cg::client::user
