#include "signkit/user_impl_test.h"

#include "signkit/login_api.h"
#include "signkit/user_event_codes.h"

#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/corekit/http.h"

#include <chrono>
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

// The account whose sign-in worker runs on this thread, if any.
thread_local const UserImplTest* t_signingIn = nullptr;

}  // namespace

UserImplTest::UserImplTest() = default;

UserImplTest::~UserImplTest() {
    // Before the lock: a sign-in event's logout then returns at once rather
    // than wait for the lock held while the worker is joined.
    m_stopping = true;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stopWorker(0);
        worker = std::move(m_worker);
    }
    if (worker.joinable()) worker.join();
}

void UserImplTest::stopForExit() {
    // Before the lock, as in the destructor: a sign-in event's logout then
    // returns at once and the worker can end within the wait.
    m_stopping = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Again: a logout that held the lock meanwhile cleared it on its way out.
    m_stopping = true;
    stopWorker(kLogoutWorkerWaitMs);
}

const char* UserImplTest::openId() {
    static thread_local std::string copy;
    return copyOut(m_userId, copy);
}

bool UserImplTest::workerRunning() {
    if (!m_worker.joinable() || !m_run) return false;
    std::lock_guard<std::mutex> lock(m_run->lock);
    return !m_run->ended && !m_run->stopped;
}

bool UserImplTest::login(const char* code) {
    std::thread spent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping.load() || code == nullptr || *code == '\0') return false;
        if (signedIn() || workerRunning()) return true;
        // From the worker's own outcome event: it cannot join itself.
        if (t_signingIn == this) return false;
        auto run = std::make_shared<Run>();
        std::thread worker([this, run, oneTime = std::string(code)] {
            t_signingIn = this;
            login_api::SessionReply session;
            const Outcome outcome = sessionLogin(*run, oneTime, session);
            bool tell = false;
            {
                // A logout that stopped the sign-in before this point finds
                // nobody signed in; one after it signs this user out.
                std::lock_guard<std::mutex> runLock(run->lock);
                tell = !run->stopped && outcome.code != 0;
                if (tell && outcome.code == kCodeLoginOk)
                    setSignedInUser(session.userId, session.sessionKey, session.gender, session.headUrl,
                                    session.nickname);
                // Ended before the host hears the outcome, so a login it makes
                // in answer starts a new sign-in rather than finding this one
                // running.
                run->ended = true;
            }
            if (tell) raise(kUserEventCodeLogin, outcome.code, outcome.subCode);
            {
                std::lock_guard<std::mutex> runLock(run->lock);
                run->done = true;
            }
            run->doneChanged.notify_all();
            t_signingIn = nullptr;
        });
        // Only now, so that a thread that cannot be made changes nothing.
        spent = std::move(m_worker);
        m_worker = std::move(worker);
        m_run = std::move(run);
    }
    // An ended or stopped worker, joined outside the lock: its event may
    // still call logout.
    if (spent.joinable()) spent.join();
    return true;
}

void UserImplTest::logout() {
    struct Count {
        explicit Count(std::atomic<int>& calls) : calls(calls), others(calls.fetch_add(1)) {}
        ~Count() { calls.fetch_sub(1); }
        std::atomic<int>& calls;
        const int others;
    } count(m_logouts);
    // From a sign-in event while another logout stops this worker: that one
    // signs out once the event has returned, and it holds m_mutex meanwhile.
    if (t_signingIn == this && (m_stopping.load() || count.others > 0)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping.load()) return;
    m_stopping = true;
    stopWorker(kLogoutWorkerWaitMs);
    m_stopping = false;
    // The one sign-out event is raised in here, under m_mutex, so it comes
    // before anything a login waiting for this logout starts.
    sessionLogout();
}

void UserImplTest::stopWorker(int waitMs) {
    if (!m_run) return;
    Run& run = *m_run;
    {
        std::lock_guard<std::mutex> lock(run.lock);
        run.stopped = true;
    }
    run.cancel.cancel();
    // A host that calls logout from its sign-in event runs on the worker,
    // which is on its way out; the next login or the destructor joins it.
    if (t_signingIn == this) return;
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(run.lock);
        done = run.doneChanged.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return run.done; });
    }
    // Done: the thread only returns now. Not done: it ends on its own.
    if (done && m_worker.joinable()) m_worker.join();
}

UserImplTest::Outcome UserImplTest::sessionLogin(Run& run, const std::string& code,
                                                 login_api::SessionReply& session) {
    const auto stopped = [&run] {
        std::lock_guard<std::mutex> lock(run.lock);
        return run.stopped;
    };
    const std::string base = apiBase();
    const std::string version = clientVersion();
    corekit::HttpCallOptions options;
    options.cancel = &run.cancel;

    const std::string url = login_api::oauthUrl(base, code, deviceId(), version);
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
    if (stopped()) return {};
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
        if (stopped()) return {};
        report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "session login api request failed");
        return {kSessionRequestFailed, error};
    }
    report_log(REPORT_LOG_INFO, kSource, kSessionLogin, __LINE__, "session login call api ok");
    session = login_api::parseSessionReply(reply, reply != nullptr ? static_cast<size_t>(length) : 0);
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
