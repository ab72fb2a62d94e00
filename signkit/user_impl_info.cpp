/*
 * Keeps the user's strings and the host's settings for an account, and hands them out under one
 * lock, m_lock. A sign-in stores its result through setSignedInUser, the getters then serve
 * per-thread copies, and clearUserInfo empties the strings again. The remembered open id goes to
 * the settings store instead, under the current application name. Outcomes reach the host through
 * raise, which calls the registered callback with the lock released.
 */
#include "signkit/user_impl_info.h"

#include "signkit/settings_store.h"

#include "gamelink/report/report_log.h"
#include "outside/corekit/module_version.h"

#include <cstdio>

// The library's file version, sent as the client version of its requests;
// the release of the player family it ships with.
COREKIT_MODULE_VERSION(0, 11, 0, 5238);

namespace cg::client::user {

namespace {

constexpr const char kSource[] = "user_impl_info";

}  // namespace

UserImplInfo::UserImplInfo() : m_appName(kDefaultAppName) {}

UserImplInfo::~UserImplInfo() = default;

// The field comes in by reference so that it is first read under the lock; passing a copy made by
// the caller would read it unguarded. The buffer belongs to the calling thread, so the pointer
// needs no lock after return, but the next assign may move or overwrite the text.
const char* UserImplInfo::copyOut(const std::string& field, std::string& buffer) {
    corekit::CCGCritSecLock<> lock(m_lock);
    buffer.assign(field);
    return buffer.c_str();
}

// One buffer per getter and thread: a reader's text lives until the same
// thread asks the same getter again.
const char* UserImplInfo::reservedString1() {
    static thread_local std::string copy;
    return copyOut(m_reservedString1, copy);
}

const char* UserImplInfo::sessionKey() {
    static thread_local std::string copy;
    return copyOut(m_sessionKey, copy);
}

const char* UserImplInfo::morvaToken() {
    static thread_local std::string copy;
    return copyOut(m_morvaToken, copy);
}

const char* UserImplInfo::userId() {
    static thread_local std::string copy;
    return copyOut(m_userId, copy);
}

const char* UserImplInfo::reservedString2() {
    static thread_local std::string copy;
    return copyOut(m_reservedString2, copy);
}

const char* UserImplInfo::gender() {
    static thread_local std::string copy;
    return copyOut(m_gender, copy);
}

const char* UserImplInfo::headUrl() {
    static thread_local std::string copy;
    return copyOut(m_headUrl, copy);
}

const char* UserImplInfo::nickname() {
    static thread_local std::string copy;
    return copyOut(m_nickname, copy);
}

// Null keeps the current base, while an empty text replaces it.
void UserImplInfo::setApiBase(const char* base) {
    if (base == nullptr) return;
    corekit::CCGCritSecLock<> lock(m_lock);
    m_apiBase = base;
}

void UserImplInfo::setCallback(IUserCallback* callback) {
    corekit::CCGCritSecLock<> lock(m_lock);
    m_callback = callback;
}

// The null test must come first, since isSafeAppName takes a std::string, which cannot be built
// from null.
void UserImplInfo::setAppName(const char* name) {
    // The name becomes a file name in the user's settings folder.
    if (name == nullptr || !isSafeAppName(name)) {
        report_log(REPORT_LOG_WARNING, kSource, "cg::client::user::UserImplInfo::setAppName", __LINE__,
                   "application name refused, keeping the current one");
        return;
    }
    corekit::CCGCritSecLock<> lock(m_lock);
    m_appName = name;
}

void UserImplInfo::clearUserInfo() {
    corekit::CCGCritSecLock<> lock(m_lock);
    m_userId.clear();
    m_sessionKey.clear();
    // A launch token belongs to the signed-in user; one left behind would
    // launch the next game under an account that signed out.
    m_morvaToken.clear();
    m_reservedString2.clear();
    m_gender.clear();
    m_headUrl.clear();
    m_nickname.clear();
}

// appName() takes the lock and releases it before the store is opened, so no getter waits for the
// disk.
void UserImplInfo::saveOpenId(const char* openId) {
    if (openId == nullptr) return;
    settingsStoreWrite(appName(), kRememberedAccountGroup, kRememberedOpenIdKey, openId);
}

void UserImplInfo::deleteOpenId() { settingsStoreRemoveGroup(appName(), kRememberedAccountGroup); }

std::string UserImplInfo::apiBase() {
    corekit::CCGCritSecLock<> lock(m_lock);
    return m_apiBase;
}

std::string UserImplInfo::appName() {
    corekit::CCGCritSecLock<> lock(m_lock);
    return m_appName;
}

// Formatted on first use and then cached. If the version cannot be read, the cache stays empty,
// the caller gets "" and the next call tries again.
std::string UserImplInfo::clientVersion() {
    corekit::CCGCritSecLock<> lock(m_lock);
    if (m_clientVersion.empty()) {
        unsigned int major = 0, minor = 0, revision = 0, build = 0;
        if (corekit::GetCurrentModuleVersionInfo(&major, &minor, &revision, &build) ==
            corekit::kVersionInfoOk) {
            // Four numbers of up to ten digits, three dots and the closing zero need at most 44
            // bytes.
            char text[48];
            std::snprintf(text, sizeof(text), "%u.%u.%u.%u", major, minor, revision, build);
            m_clientVersion = text;
        }
    }
    return m_clientVersion;
}

// The user id alone decides; an empty session key does not matter here.
bool UserImplInfo::signedIn() {
    corekit::CCGCritSecLock<> lock(m_lock);
    return !m_userId.empty();
}

// Replaces the strings under one lock, so no getter sees a half-stored user in between. The launch
// token is not among them and keeps its value.
void UserImplInfo::setSignedInUser(const std::string& userId, const std::string& sessionKey,
                                   const std::string& gender, const std::string& headUrl,
                                   const std::string& nickname) {
    corekit::CCGCritSecLock<> lock(m_lock);
    m_userId = userId;
    m_sessionKey = sessionKey;
    m_reservedString2.clear();
    m_gender = gender;
    m_headUrl = headUrl;
    m_nickname = nickname;
}

// The pointer is copied under the lock and called outside it, so a slow handler does not block
// other threads' getters. A call may therefore still be running after setCallback has replaced the
// callback.
void UserImplInfo::raise(int kind, int code, int subCode) {
    IUserCallback* callback = nullptr;
    {
        corekit::CCGCritSecLock<> lock(m_lock);
        callback = m_callback;
    }
    if (callback != nullptr) callback->onUserEvent(kind, code, subCode, nullptr, 0);
}

}  // namespace cg::client::user
