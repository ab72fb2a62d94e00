/*
 * Keeps one user record behind one mutex. setUserInfo swaps in a whole new record and reset swaps
 * in a default one, so no field is changed on its own. Readers either get a pointer into the
 * record through text() or copy it all with snapshot.
 */
#include "gamelink/user/user_internal.h"

namespace cg {
namespace client {
namespace user_internal {

namespace {

// Building a std::string from a null pointer is undefined, so null is turned into "" here.
std::string copyOf(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// field refers into m_info and the pointer returned points at its characters, not at a copy. The
// lock ends on return, so it does not cover the caller's use of the pointer.
const char* UserInternal::text(const std::string& field) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return field.c_str();
}

void UserInternal::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = UserInfo();
}

int UserInternal::getUserType() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info.userType;
}

const char* UserInternal::getSpareText1() { return text(m_info.spareText1); }
const char* UserInternal::getSessionKey() { return text(m_info.sessionKey); }
const char* UserInternal::getMorvaToken() { return text(m_info.morvaToken); }
const char* UserInternal::getOpenId() { return text(m_info.openId); }
const char* UserInternal::getUserId() { return text(m_info.userId); }
const char* UserInternal::getSpareText6() { return text(m_info.spareText6); }
const char* UserInternal::getSpareText7() { return text(m_info.spareText7); }
const char* UserInternal::getSpareText8() { return text(m_info.spareText8); }
const char* UserInternal::getSpareText9() { return text(m_info.spareText9); }
const char* UserInternal::getPayChannel() { return text(m_info.payChannel); }

void UserInternal::setUserInfo(const char* spareText1, const char* openId, const char* userId,
                               const char* sessionKey, const char* morvaToken, const char* spareText6,
                               const char* spareText7, const char* spareText8, const char* spareText9,
                               const char* payChannel, int userType) {
    // Filled before the lock is taken: the allocations hold up no reader, and one that throws
    // leaves m_info as it was.
    UserInfo info;
    info.spareText1 = copyOf(spareText1);
    info.openId = copyOf(openId);
    info.userId = copyOf(userId);
    info.sessionKey = copyOf(sessionKey);
    info.morvaToken = copyOf(morvaToken);
    info.spareText6 = copyOf(spareText6);
    info.spareText7 = copyOf(spareText7);
    info.spareText8 = copyOf(spareText8);
    info.spareText9 = copyOf(spareText9);
    info.userType = userType;
    info.payChannel = copyOf(payChannel);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = std::move(info);
}

UserInfo UserInternal::snapshot() {
    // The returned copy is built before lock is destroyed, so its fields belong together.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

UserInternal* UserInternalFactory::instance() { return UserInternal::instance(); }

}  // namespace user_internal
}  // namespace client
}  // namespace cg
