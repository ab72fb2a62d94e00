// The test account against the fake sign-in service: the two sign-in steps,
// every way they fail, sign-out, and how login and logout meet.
#include "signkit/user_impl_test.h"

#include "signkit/user.h"
#include "signkit/user_event_codes.h"
#include "signkit/user_events_test_support.h"

#include "gamelink/env/info.h"
#include "tests/peers/signin/fake_signin_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::user {
namespace {

using signin_peer::Action;
using signin_peer::FakeSignInServer;
using testing::UserEvent;

constexpr const char kVersion[] = "0.11.0.5238";  // this library's file version

std::string deviceId() { return env::InfoFactory::instance()->getDeviceId(); }

signin_peer::User aUser(const std::string& sessionKey = "sk-secret-91") {
    return {"u-42", "male", "https://img.example/42.png", "Forty Two", sessionKey};
}

// A fresh account pointed at its own fake service.
class TestAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        m_account = std::make_unique<UserImplTest>();
        m_account->setApiBase(m_server.baseUrl().c_str());
        m_account->setCallback(&m_events);
    }
    void TearDown() override {
        m_account.reset();  // joins a worker before the server goes
        m_server.stop();
    }

    // Signs in with a fresh code and waits for the outcome.
    void signIn(const signin_peer::User& user, const std::string& code = "code-7f3a") {
        const size_t before = m_events.events().size();
        m_server.addCode(code, user);
        ASSERT_TRUE(m_account->login(code.c_str()));
        ASSERT_TRUE(m_events.waitFor(before + 1));
        ASSERT_EQ(m_events.events().back(), (UserEvent{kUserEventCodeLogin, kCodeLoginOk, 0}));
    }

    FakeSignInServer m_server;
    testing::EventRecorder m_events;
    test_support::LogCapture m_log;
    std::unique_ptr<UserImplTest> m_account;
};

TEST_F(TestAccountTest, SignsInWithBothStepsThenSignsOutThroughTheService) {
    signIn(aUser());
    EXPECT_STREQ(m_account->userId(), "u-42");
    EXPECT_STREQ(m_account->openId(), "u-42");
    EXPECT_STREQ(m_account->sessionKey(), "sk-secret-91");
    EXPECT_STREQ(m_account->gender(), "male");
    EXPECT_STREQ(m_account->headUrl(), "https://img.example/42.png");
    EXPECT_STREQ(m_account->nickname(), "Forty Two");
    EXPECT_STREQ(m_account->morvaToken(), "");

    const std::vector<signin_peer::Request> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, signin_peer::kOauthPath);
    EXPECT_EQ(requests[0].query, "code=code-7f3a&state=&device_id=" + deviceId() +
                                     "&device_type=0&platform=-1&client_version=" + kVersion);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, signin_peer::kSessionPath);
    EXPECT_EQ(requests[1].header("content-type"), "application/json;charset=UTF-8");
    EXPECT_EQ(requests[1].body,
              std::string("{\"client_version\":\"") + kVersion + "\", \"device_id\":\"" + deviceId() +
                  "\", \"device_type\":\"0\", \"platform\":\"-1\", \"session_key\":\"exchange-1\"}");

    m_account->logout();
    EXPECT_EQ(m_events.events().back(), (UserEvent{kUserEventSignOut, kSignedOut, 0}));
    EXPECT_EQ(m_events.events().size(), 2u);  // one sign-out event
    const std::vector<signin_peer::Request> logouts = m_server.requests(signin_peer::kLogoutPath);
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].body,
              std::string("{\"client_version\":\"") + kVersion + "\", \"device_id\":\"" + deviceId() +
                  "\", \"device_type\":\"0\", \"platform\":\"0\", \"session_key\":\"sk-secret-91\"}");
    EXPECT_FALSE(m_server.sessionLive("sk-secret-91"));
    EXPECT_STREQ(m_account->userId(), "");
    EXPECT_STREQ(m_account->sessionKey(), "");
    EXPECT_STREQ(m_account->nickname(), "");

    // No line carries the code, a session key or a reply.
    for (const char* secret : {"code-7f3a", "exchange-1", "sk-secret-91", "Forty Two"})
        EXPECT_TRUE(m_log.never(secret)) << secret << "\n" << m_log.dump();
    EXPECT_TRUE(m_log.has("session login ok")) << m_log.dump();
}

TEST_F(TestAccountTest, EachFailingStepGivesItsEventAndLeavesTheAccountSignedOut) {
    m_server.stop();
    const struct {
        const char* name;
        const char* path;  // the step scripted; the other behaves as the service
        Action action;
        UserEvent event;  // subCode -1: any non-zero transport error
    } kCases[] = {
        {"key only inside session_info",
         signin_peer::kOauthPath,
         Action::json(R"({"code":0,"message":"ok","session_info":{"session_key":"k"}})"),
         {3, 50201, 0}},
        {"oauth code 9", signin_peer::kOauthPath, Action::serverCode(9), {3, 50201, 9}},
        {"oauth empty key",
         signin_peer::kOauthPath,
         Action::json(R"({"code":0,"message":"ok","session_info":{},"session_key":""})"),
         {3, 50201, 0}},
        {"oauth not JSON",
         signin_peer::kOauthPath,
         Action::answer(200, "<html>", "text/html"),
         {3, 50201, 0}},
        {"oauth HTTP error",
         signin_peer::kOauthPath,
         Action::answer(503, R"({"code":5,"message":"x"})"),
         {3, 50201, 0}},
        {"oauth closed", signin_peer::kOauthPath, Action::close(), {3, 50201, 0}},
        {"session closed", signin_peer::kSessionPath, Action::close(), {3, 50204, -1}},
        {"session HTTP error", signin_peer::kSessionPath, Action::answer(500, ""), {3, 50204, 500}},
        {"session not JSON",
         signin_peer::kSessionPath,
         Action::answer(200, "ok", "text/plain"),
         {3, 50205, 0}},
        {"session array", signin_peer::kSessionPath, Action::json("[1]"), {3, 50205, 0}},
        {"session no code", signin_peer::kSessionPath, Action::json(R"({"message":"m"})"), {3, 50206, 0}},
        {"session no message", signin_peer::kSessionPath, Action::json(R"({"code":0})"), {3, 50206, 0}},
        {"session code 7", signin_peer::kSessionPath, Action::serverCode(7), {3, 50207, 7}},
        {"session no session_info",
         signin_peer::kSessionPath,
         Action::json(R"({"code":0,"message":"m","session_key":"k"})"),
         {3, 50208, 0}},
        {"session no session_key",
         signin_peer::kSessionPath,
         Action::json(R"({"code":0,"message":"m","session_info":{"userid":"u"}})"),
         {3, 50208, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeSignInServer server;
        ASSERT_TRUE(server.start());
        server.addCode("c", aUser());
        server.script(c.path, c.action);
        testing::EventRecorder events;
        UserImplTest account;
        account.setApiBase(server.baseUrl().c_str());
        account.setCallback(&events);

        ASSERT_TRUE(account.login("c"));
        ASSERT_TRUE(events.waitFor(1));
        account.logout();  // joins the worker: nothing else can follow
        const std::vector<UserEvent> seen = events.events();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].kind, c.event.kind);
        EXPECT_EQ(seen[0].code, c.event.code);
        if (c.event.subCode == -1) {
            EXPECT_NE(seen[0].subCode, 0);
        } else {
            EXPECT_EQ(seen[0].subCode, c.event.subCode);
        }
        EXPECT_EQ(seen[1], (UserEvent{kUserEventSignOut, kSignedOut, 0}));
        EXPECT_TRUE(server.requests(signin_peer::kLogoutPath).empty());  // it never signed in
        EXPECT_STREQ(account.userId(), "");
        EXPECT_STREQ(account.sessionKey(), "");
    }
}

TEST_F(TestAccountTest, AMinimalCodeReplyIsEnoughForTheSessionStep) {
    m_server.script(signin_peer::kOauthPath,
                    Action::json(R"({"code":0,"message":"","session_info":{},"session_key":"given"})"));
    m_server.script(signin_peer::kSessionPath, Action::serverCode(7));
    ASSERT_TRUE(m_account->login("c"));
    ASSERT_TRUE(m_events.waitFor(1));
    EXPECT_EQ(m_events.events()[0], (UserEvent{3, 50207, 7}));
    const std::vector<signin_peer::Request> sessions = m_server.requests(signin_peer::kSessionPath);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sessions[0].body)["session_key"], "given");
}

TEST_F(TestAccountTest, ValuesArriveAsTheyAreWhateverCharactersTheyHold) {
    // The exchange key of the code step and the user's session key both
    // carry a quote and a backslash; the code an "&".
    m_server.script(signin_peer::kOauthPath,
                    Action::json(R"({"code":0,"message":"","session_info":{},"session_key":"ex\"q\\1"})"));
    m_server.route("POST", signin_peer::kSessionPath, [](const signin_peer::Request& request) {
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || body["session_key"] != "ex\"q\\1") return Action::serverCode(1002);
        return Action::json(
            R"({"code":0,"message":"ok","session_key":"sk\"2\\","session_info":{"userid":"u\"3"}})");
    });
    ASSERT_TRUE(m_account->login("a&b"));
    ASSERT_TRUE(m_events.waitFor(1));
    ASSERT_EQ(m_events.events()[0], (UserEvent{3, 50202, 0}));
    EXPECT_EQ(m_server.requests(signin_peer::kOauthPath)[0].param("code"), "a&b");
    EXPECT_STREQ(m_account->sessionKey(), "sk\"2\\");
    EXPECT_STREQ(m_account->userId(), "u\"3");

    m_account->logout();
    const std::vector<signin_peer::Request> logouts = m_server.requests(signin_peer::kLogoutPath);
    ASSERT_EQ(logouts.size(), 1u);
    const nlohmann::json body = nlohmann::json::parse(logouts[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << logouts[0].body;
    EXPECT_EQ(body["session_key"], "sk\"2\\");
}

TEST_F(TestAccountTest, LoginRefusesAMissingCodeAndStartsOneWorkerAtATime) {
    EXPECT_FALSE(m_account->login(""));
    EXPECT_FALSE(m_account->login(nullptr));
    EXPECT_TRUE(m_server.requests().empty());

    m_server.addCode("c", aUser());
    m_server.script(signin_peer::kOauthPath, Action::stall());
    ASSERT_TRUE(m_account->login("c"));
    ASSERT_TRUE(m_server.waitForRequests(1, signin_peer::kOauthPath));
    EXPECT_TRUE(m_account->login("c"));  // the worker still waits for its answer
    m_server.release();                  // the stalled request ends unanswered
    ASSERT_TRUE(m_events.waitFor(1));
    EXPECT_EQ(m_events.events()[0], (UserEvent{3, 50201, 0}));
    EXPECT_EQ(m_server.requests(signin_peer::kOauthPath).size(), 1u);

    // Signed in, a login starts nothing either.
    signIn(aUser(), "c2");
    const size_t requests = m_server.requests().size();
    EXPECT_TRUE(m_account->login("c3"));
    m_account->logout();  // joins a worker, had one started
    EXPECT_EQ(m_server.requests(signin_peer::kOauthPath).size(), 2u);
    EXPECT_EQ(m_server.requests().size(), requests + 1);  // the logout
}

TEST_F(TestAccountTest, LogoutWhenSignedOutSendsNothingAndReportsOnce) {
    m_account->logout();
    EXPECT_EQ(m_events.events(), (std::vector<UserEvent>{{1, 50501, 0}}));
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_STREQ(m_account->userId(), "");
}

TEST_F(TestAccountTest, LogoutDuringAStalledStepStopsTheWorkerAndNoSignInEventFollows) {
    for (const char* path : {signin_peer::kOauthPath, signin_peer::kSessionPath}) {
        SCOPED_TRACE(path);
        FakeSignInServer server;
        ASSERT_TRUE(server.start());
        server.addCode("c", aUser());
        server.script(path, Action::stall());
        testing::EventRecorder events;
        UserImplTest account;
        account.setApiBase(server.baseUrl().c_str());
        account.setCallback(&events);

        ASSERT_TRUE(account.login("c"));
        ASSERT_TRUE(server.waitForRequests(1, path));
        account.logout();  // returns once the worker has ended
        EXPECT_EQ(events.events(), (std::vector<UserEvent>{{1, 50501, 0}}));
        EXPECT_STREQ(account.userId(), "");
        server.release();
    }
}

TEST_F(TestAccountTest, ALoginDuringLogoutWaitsUntilTheSignOutIsDone) {
    signIn(aUser());
    m_server.script(signin_peer::kLogoutPath, Action::stall());
    std::thread signOut([this] { m_account->logout(); });
    ASSERT_TRUE(m_server.waitForRequests(1, signin_peer::kLogoutPath));

    m_server.addCode("c2", aUser("sk-second"));
    bool started = false;
    std::thread signIn([&] { started = m_account->login("c2"); });
    m_server.release();  // the sign-out request ends unanswered: signed out all the same
    signOut.join();
    signIn.join();
    EXPECT_TRUE(started);
    ASSERT_TRUE(m_events.waitFor(3));
    EXPECT_EQ(m_events.events(), (std::vector<UserEvent>{{3, 50202, 0}, {1, 50501, 0}, {3, 50202, 0}}));
    EXPECT_STREQ(m_account->sessionKey(), "sk-second");
    EXPECT_TRUE(m_log.has("session logout api request failed")) << m_log.dump();
}

// A host that signs out from its own sign-in event runs on the worker.
class SignOutOnEvent : public IUserCallback {
public:
    explicit SignOutOnEvent(testing::EventRecorder& events) : m_events(events) {}
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        m_events.onUserEvent(kind, code, subCode, data, size);
        if (kind == kUserEventCodeLogin) account->logout();
    }
    IUser* account = nullptr;

private:
    testing::EventRecorder& m_events;
};

TEST_F(TestAccountTest, LogoutFromTheSignInEventSignsOutWithoutWaitingForItself) {
    SignOutOnEvent host(m_events);
    host.account = m_account.get();
    m_account->setCallback(&host);
    m_server.addCode("c", aUser());
    ASSERT_TRUE(m_account->login("c"));
    ASSERT_TRUE(m_events.waitFor(2));
    EXPECT_EQ(m_events.events(), (std::vector<UserEvent>{{3, 50202, 0}, {1, 50501, 0}}));
    EXPECT_FALSE(m_server.sessionLive("sk-secret-91"));
    m_account->logout();  // joins the ended worker
    m_account->setCallback(&m_events);
}

// A host that retries at once from the failure event, on the worker.
class RetryOnFailure : public IUserCallback {
public:
    explicit RetryOnFailure(testing::EventRecorder& events) : m_events(events) {}
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        if (code == kCodeNotAccepted) retried = account->login("again") ? 1 : 0;
        m_events.onUserEvent(kind, code, subCode, data, size);
    }
    IUser* account = nullptr;
    int retried = -1;  // written before the event is recorded

private:
    testing::EventRecorder& m_events;
};

TEST_F(TestAccountTest, ARetryFromTheFailureEventIsRefusedAndOneFromTheHostStartsANewSignIn) {
    RetryOnFailure host(m_events);
    host.account = m_account.get();
    m_account->setCallback(&host);
    ASSERT_TRUE(m_account->login("unknown"));
    ASSERT_TRUE(m_events.waitFor(1));
    EXPECT_EQ(m_events.events()[0], (UserEvent{3, 50201, signin_peer::kUnknownCode}));
    EXPECT_EQ(host.retried, 0);  // the worker cannot start its own successor

    m_account->setCallback(&m_events);
    signIn(aUser());  // at once, from this thread: a new worker
    EXPECT_EQ(m_server.requests(signin_peer::kOauthPath).size(), 2u);
}

// A host whose handler of one sign-in outcome is slow: it holds the worker
// in the event until released (or 5 s, so that a logout that waits for it
// ends the test rather than hanging it).
class SlowHandler : public IUserCallback {
public:
    explicit SlowHandler(testing::EventRecorder& events, int holdCode)
        : m_events(events), m_holdCode(holdCode) {}
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        m_events.onUserEvent(kind, code, subCode, data, size);
        if (code != m_holdCode) return;
        std::unique_lock<std::mutex> lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    testing::EventRecorder& m_events;
    const int m_holdCode;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Whatever the worker is busy with (here the host's own event, which
// nothing can cancel), logout does not wait for it past its short bound.
TEST_F(TestAccountTest, LogoutDoesNotWaitForAWorkerHeldInTheHostsEvent) {
    struct Case {
        const char* name;
        const char* code;
        int held;
        size_t logoutRequests;  // a signed-in user is signed out at the service
    } cases[] = {
        {"in the failure event", "unknown", kCodeNotAccepted, 0},
        {"in the sign-in event", "c", kCodeLoginOk, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSignInServer server;
        ASSERT_TRUE(server.start());
        server.addCode("c", aUser());
        testing::EventRecorder events;
        SlowHandler host(events, c.held);
        UserImplTest account;
        account.setApiBase(server.baseUrl().c_str());
        account.setCallback(&host);
        ASSERT_TRUE(account.login(c.code));
        ASSERT_TRUE(host.waitEntered());

        const auto started = std::chrono::steady_clock::now();
        account.logout();
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        // A generous bound on a busy machine; a logout that waits for the
        // worker takes the handler's full 5 s.
        EXPECT_LT(tookMs, 500);
        EXPECT_STREQ(account.userId(), "");
        EXPECT_EQ(server.requests(signin_peer::kLogoutPath).size(), c.logoutRequests);
        EXPECT_EQ(events.events().back(), (UserEvent{kUserEventSignOut, kSignedOut, 0}));
        host.release();
    }
}

// A host that signs out from its sign-in event while another of its
// threads is already in logout.
class SignOutOnEventDuringLogout : public IUserCallback {
public:
    explicit SignOutOnEventDuringLogout(testing::EventRecorder& events) : m_events(events) {}
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        m_events.onUserEvent(kind, code, subCode, data, size);
        if (kind != kUserEventCodeLogin) return;
        other = std::thread([this] {
            otherStarted.store(true);
            account->logout();
        });
        while (!otherStarted.load()) std::this_thread::yield();
        // Time for the other logout to reach its wait for this worker; on a
        // slow machine it may not, and the case is then the plain one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        account->logout();
        handlerReturned.store(true);
    }
    IUser* account = nullptr;
    std::thread other;
    std::atomic<bool> otherStarted{false};
    std::atomic<bool> handlerReturned{false};

private:
    testing::EventRecorder& m_events;
};

TEST_F(TestAccountTest, LogoutFromTheSignInEventDuringAnotherLogoutDoesNotDeadlock) {
    SignOutOnEventDuringLogout host(m_events);
    host.account = m_account.get();
    m_account->setCallback(&host);
    m_server.addCode("c", aUser());
    ASSERT_TRUE(m_account->login("c"));
    // Both logouts return, and the user is signed out once at the service.
    const bool ended = m_events.waitFor(2, 10000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!host.handlerReturned.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended || !host.handlerReturned.load()) {
        // Deadlocked threads cannot be joined: report and leave.
        ADD_FAILURE() << "logout deadlocked";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    host.other.join();
    // The sign-in, then the sign-out (twice when the two logouts ran one
    // after the other instead of meeting).
    const std::vector<UserEvent> events = m_events.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], (UserEvent{3, 50202, 0}));
    for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i], (UserEvent{1, 50501, 0}));
    EXPECT_STREQ(m_account->userId(), "");
    EXPECT_EQ(m_server.requests(signin_peer::kLogoutPath).size(), 1u);
    m_account->setCallback(&m_events);
}

// A host that notes when the thread its sign-in event came on has ended;
// that thread takes endMs to go once it returned.
class MarksTheWorkersEnd : public IUserCallback {
public:
    MarksTheWorkersEnd(testing::EventRecorder& events, int endMs) : workerEnd(endMs), m_events(events) {}
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        if (kind == kUserEventCodeLogin) workerEnd.arm();
        m_events.onUserEvent(kind, code, subCode, data, size);
    }
    testing::ThreadEndMarker workerEnd;

private:
    testing::EventRecorder& m_events;
};

TEST_F(TestAccountTest, StopForExitJoinsTheEndedWorkerAndStartsNoOther) {
    MarksTheWorkersEnd host(m_events, 150);
    m_account->setCallback(&host);
    m_server.addCode("c", aUser());
    ASSERT_TRUE(m_account->login("c"));
    ASSERT_TRUE(m_events.waitFor(1));  // the worker is on its way out

    m_account->stopForExit();
    EXPECT_TRUE(host.workerEnd.ended());
    // The process is ending: nothing new starts, nothing is signed out.
    EXPECT_FALSE(m_account->login("c2"));
    m_account->logout();
    EXPECT_EQ(m_events.events(), (std::vector<UserEvent>{{3, 50202, 0}}));
    EXPECT_EQ(m_server.requests(signin_peer::kOauthPath).size(), 1u);
    EXPECT_TRUE(m_server.requests(signin_peer::kLogoutPath).empty());
    m_account->setCallback(&m_events);
}

TEST_F(TestAccountTest, StopForExitStopsASignInInFlightWithoutAnEvent) {
    m_server.addCode("c", aUser());
    m_server.script(signin_peer::kOauthPath, Action::stall());
    ASSERT_TRUE(m_account->login("c"));
    ASSERT_TRUE(m_server.waitForRequests(1, signin_peer::kOauthPath));

    m_account->stopForExit();
    // A worker left running would now fail its step and say so at once.
    m_server.release();
    EXPECT_FALSE(m_events.waitFor(1, 1000)) << m_events.events()[0];
}

// The factory's test account is never destroyed, so only the factory can
// see that its last worker is joined when the process exits. The check runs
// in a child, from an exit handler registered before the account exists,
// which therefore runs after the factory's. The worker's end is drawn out
// well past the time the exit handlers in between take (some 0.4 s under
// the sanitizers), so an unjoined worker is seen as one.
testing::ThreadEndMarker* g_exitWorkerEnd = nullptr;

[[noreturn]] void signInWithTheFactorysAccountAndExit() {
    // Left to the process's end: the worker may still use them at exit.
    auto* server = new FakeSignInServer;
    auto* events = new testing::EventRecorder;
    auto* host = new MarksTheWorkersEnd(*events, 2000);
    g_exitWorkerEnd = &host->workerEnd;
    std::atexit([] { std::_Exit(g_exitWorkerEnd->ended() ? 0 : 1); });
    if (!server->start()) std::_Exit(2);
    server->addCode("c", aUser());
    IUser* account = UserFactory::instance(USER_ACCOUNT_TEST);
    if (account == nullptr) std::_Exit(2);
    account->setApiBase(server->baseUrl().c_str());
    account->setCallback(host);
    if (!account->login("c") || !events->waitFor(1)) std::_Exit(2);
    std::exit(0);
}

TEST(TestAccountAtExitDeathTest, TheFactorysAccountLeavesNoEndedWorkerUnjoined) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1: the worker was still there after the factory's exit handler.
    EXPECT_EXIT(signInWithTheFactorysAccountAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cg::client::user
