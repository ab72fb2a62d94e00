#pragma once

// The signed-in user's strings for the whole process: session key, launch
// token, open id, user id, pay channel, a user type and five spare texts.
// The player fills who the user is (user id, open id, pay channel) once the
// launch hand-off has delivered it (setUserInfo) and empties it at sign-out
// (reset); the reports, log uploads, dumps and the game window read it. The
// player's session key and launch token do not come here: they travel in
// its launch credentials (platform/handoff/launch_credentials.h).
//
// Threads: any thread. The texts are guarded by the object's lock. A text
// getter returns the object's copy, valid until the next setUserInfo or
// reset; a reader on a thread of its own that may overlap those calls (the
// log upload thread runs from start-up, before the player signs in) takes a
// snapshot instead.

#include "gamelink/gamelink_export.h"
#include "outside/corekit/singleton.h"

#include <mutex>
#include <string>

namespace cg {
namespace client {
namespace user_internal {

// The two classes are marked for export so that callers across the library
// boundary see their type information (run-time type checks); their members
// stay internal (gamelink.map).
class GAMELINK_API IUserInternal {
public:
    virtual ~IUserInternal() = default;
    virtual int getUserType() = 0;
    virtual const char* getSpareText1() = 0;
    virtual const char* getSessionKey() = 0;
    virtual const char* getMorvaToken() = 0;
    virtual const char* getOpenId() = 0;
    virtual const char* getUserId() = 0;
    virtual const char* getSpareText6() = 0;
    virtual const char* getSpareText7() = 0;
    virtual const char* getSpareText8() = 0;
    virtual const char* getSpareText9() = 0;
    virtual const char* getPayChannel() = 0;
    // Copies the ten texts (null counts as "") and the type.
    virtual void setUserInfo(const char* spareText1, const char* openId, const char* userId,
                             const char* sessionKey, const char* morvaToken, const char* spareText6,
                             const char* spareText7, const char* spareText8, const char* spareText9,
                             const char* payChannel, int userType) = 0;
};

// A copy of every field, taken under the lock.
struct UserInfo {
    std::string spareText1;
    std::string openId;
    std::string userId;
    std::string sessionKey;
    std::string morvaToken;
    std::string spareText6;
    std::string spareText7;
    std::string spareText8;
    std::string spareText9;
    std::string payChannel;
    int userType = 0;
};

class GAMELINK_API UserInternal : public corekit::CSingleton<UserInternal>, public IUserInternal {
    friend class corekit::CSingleton<UserInternal>;

public:
    // Empties the ten texts and sets the type to 0.
    virtual void reset();

    int getUserType() override;
    const char* getSpareText1() override;
    const char* getSessionKey() override;
    const char* getMorvaToken() override;
    const char* getOpenId() override;
    const char* getUserId() override;
    const char* getSpareText6() override;
    const char* getSpareText7() override;
    const char* getSpareText8() override;
    const char* getSpareText9() override;
    const char* getPayChannel() override;
    void setUserInfo(const char* spareText1, const char* openId, const char* userId, const char* sessionKey,
                     const char* morvaToken, const char* spareText6, const char* spareText7,
                     const char* spareText8, const char* spareText9, const char* payChannel,
                     int userType) override;

    UserInfo snapshot();

protected:
    UserInternal() = default;

private:
    const char* text(const std::string& field);

    std::mutex m_mutex;  // guards m_info
    UserInfo m_info;
};

class GAMELINK_API UserInternalFactory {
public:
    // The one object, built on first use and kept to process exit; callers
    // never free it.
    static UserInternal* instance();
};

}  // namespace user_internal
}  // namespace client
}  // namespace cg
