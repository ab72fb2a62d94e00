#include "signkit/user_impl_test.h"

#include "signkit/login_api.h"
#include "signkit/user_event_codes.h"

#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/corekit/http.h"

#include <utility>

namespace cg::client::user {

namespace {

// Log lines name the source and the operation; none carries a reply, the
// code or a session key.
constexpr const char kSource[] = "user_impl_test";
constexpr const char kSessionLogin[] = "cg::client::user::UserImplTest::sessionLogin";
constexpr const char kSessionLogout[] = "cg::client::user::UserImplTest::sessionLogout";

// Connection and whole-request limits of every sign-in call, in seconds.
constexpr int kConnectTimeoutS = 2;
constexpr int kRequestTimeoutS = 10;

std::string deviceId() {
    const char* id = env::InfoFactory::instance()->getDeviceId();
    return id != nullptr ? id : "";
}

}  // namespace

UserImplTest::UserImplTest() = default;

UserImplTest::~UserImplTest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    releaseWorker();
}

const char* UserImplTest::openId() {
    static thread_local std::string copy;
    return copyOut(m_userId, copy);
}

bool UserImplTest::login(const char* code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load() || code == nullptr || *code == '\0') return false;
    if (signedIn() || workerRunning()) return true;
    // From the worker's own outcome event: it cannot join itself.
    if (m_worker.joinable() && m_worker.get_id() == std::this_thread::get_id()) return false;
    releaseWorker();  // an ended one
    m_code = code;
    m_cancel.reset();
    m_workerEnded = false;
    m_worker = std::thread([this] {
        const Outcome outcome = sessionLogin();
        // Ended before the host hears the outcome, so a login it makes in
        // answer starts a new sign-in rather than finding this one running.
        m_workerEnded = true;
        if (outcome.code != 0) raise(kUserEventCodeLogin, outcome.code, outcome.subCode);
    });
    return true;
}

void UserImplTest::logout() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load()) return;
    m_stopping = true;
    releaseWorker();
    m_stopping = false;
    // The one sign-out event is raised in here, under m_mutex, so it comes
    // before anything a login waiting for this logout starts.
    sessionLogout();
}

void UserImplTest::releaseWorker() {
    if (!m_worker.joinable()) return;
    if (m_worker.get_id() == std::this_thread::get_id()) {
        // A host that calls logout from its sign-in event runs on the worker,
        // which is on its way out; the next login or logout joins it.
        return;
    }
    if (!m_workerEnded.load()) m_cancel.cancel();
    m_worker.join();
}

UserImplTest::Outcome UserImplTest::sessionLogin() {
    const std::string base = apiBase();
    const std::string version = clientVersion();
    corekit::HttpCallOptions options;
    options.cancel = &m_cancel;

    const std::string url = login_api::oauthUrl(base, m_code, deviceId(), version);
    char* body = nullptr;
    int length = 0;
    int error = 0;
    login_api::OauthReply oauth;
    if (corekit::CGHttpRequestGet(url.c_str(), &body, length, error, true, kConnectTimeoutS, kRequestTimeoutS,
                                  options) &&
        error == 0) {
        oauth = login_api::parseOauthReply(body, body != nullptr ? static_cast<size_t>(length) : 0);
    }
    corekit::CGHttpFree(body);
    if (m_stopping.load()) return {};
    if (!oauth.accepted) return {kCodeNotAccepted, oauth.code};

    const std::string request =
        login_api::sessionBody(version, deviceId(), login_api::kSessionPlatform, oauth.sessionKey);
    const std::string sessionUrl = base + login_api::kSessionPath;
    char* reply = nullptr;
    length = 0;
    error = 0;
    const bool sent = corekit::CGHttpRequestPost(sessionUrl.c_str(), login_api::kJsonHeader, request.c_str(),
                                                 static_cast<unsigned int>(request.size()), &reply, length,
                                                 error, true, kConnectTimeoutS, kRequestTimeoutS, options) &&
                      error == 0;
    if (!sent) {
        corekit::CGHttpFree(reply);
        // A logout abandoned the request; it signs out and reports that.
        if (m_stopping.load()) return {};
        report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "session login api request failed");
        return {kSessionRequestFailed, error};
    }
    report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "session login call api ok");
    const login_api::SessionReply session =
        login_api::parseSessionReply(reply, reply != nullptr ? static_cast<size_t>(length) : 0);
    corekit::CGHttpFree(reply);

    switch (session.status) {
        case login_api::SessionStatus::kNotJson:
            report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "parse json failed");
            return {kSessionReplyNotJson, 0};
        case login_api::SessionStatus::kNoCodeOrMessage:
            report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "params has no code or message");
            return {kSessionReplyNoCode, 0};
        case login_api::SessionStatus::kRefused:
            report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "code : %d, message : %s",
                       session.code, session.message.c_str());
            return {kSessionRefused, session.code};
        case login_api::SessionStatus::kNoSession:
            report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__,
                       "params has no session_info or session_key");
            return {kSessionReplyNoSession, 0};
        case login_api::SessionStatus::kOk:
            break;
    }
    report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "session login ok");
    setSignedInUser(session.userId, session.sessionKey, session.gender, session.headUrl, session.nickname);
    return {kCodeLoginOk, 0};
}

void UserImplTest::sessionLogout() {
    std::string userId;
    std::string sessionKey;
    {
        corekit::CCGCritSecLock<> lock(m_lock);
        userId = m_userId;
        sessionKey = m_sessionKey;
    }
    if (userId.empty() || sessionKey.empty()) {
        report_log(REPORT_LOG_INFO, kSource, kSessionLogout, __LINE__,
                   "session logout only clear state, because client is not not login state currently");
        clearUserInfo();
        raise(kUserEventSignOut, kSignedOut, 0);
        return;
    }

    const std::string url = apiBase() + login_api::kLogoutPath;
    const std::string body =
        login_api::sessionBody(clientVersion(), deviceId(), login_api::kLogoutPlatform, sessionKey);
    corekit::HttpCallOptions options;
    options.maxReplyBytes = corekit::kHttpIgnoredReplyMaxBytes;  // not read
    char* reply = nullptr;
    int length = 0;
    int error = 0;
    if (!corekit::CGHttpRequestPost(url.c_str(), login_api::kJsonHeader, body.c_str(),
                                    static_cast<unsigned int>(body.size()), &reply, length, error, true,
                                    kConnectTimeoutS, kRequestTimeoutS, options)) {
        report_log(REPORT_LOG_INFO, kSource, kSessionLogout, __LINE__, "session logout api request failed");
    } else if (error != 0) {
        report_log(REPORT_LOG_INFO, kSource, kSessionLogout, __LINE__, "session logout api failed with %d",
                   error);
    }
    corekit::CGHttpFree(reply);
    clearUserInfo();
    raise(kUserEventSignOut, kSignedOut, 0);
    report_log(REPORT_LOG_INFO, kSource, kSessionLogout, __LINE__, "session logout");
}

}  // namespace cg::client::user
