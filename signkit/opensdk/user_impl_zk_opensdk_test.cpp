// The ZK account against the stand-in ZKOpenSDK.so, the ZK platform behind
// it and the fake sign-in service: bring-up, every road and how each one
// fails.
//
// The SDK and the account exist once per process, so the account that most
// tests share is brought up once (runningAccount) and each test leaves it
// signed out or as it found it. Bring-up and shutdown cases run in a
// process of their own (death-test style "threadsafe": the program is run
// again for that one test).
#include "signkit/opensdk/user_impl_zk_opensdk.h"

#include "signkit/opensdk/callback_window.h"
#include "signkit/opensdk/zk_replies.h"
#include "signkit/user.h"
#include "signkit/user_event_codes.h"

#include "outside/corekit/local_kv.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/signin/fake_signin_server.h"
#include "tests/peers/zkplatform/fake_zk_platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_resources.h"

#include <QSettings>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::user {
namespace {

using signin_peer::Action;
using zk_platform::bytes;
using zk_platform::CallScript;
using zk_platform::list;
using zk_platform::num;
using zk_platform::text;

// The QR test expects 50103 when LoginByQRCode answers with this value, and no event when it
// answers kUnspecified, so the two must stay distinct.
constexpr uint32_t kRefused = 0x8007139Fu;      // the SDK's "not ready"
// Events carry the SDK's answer as a signed int: 0x80070057 is 2147942487 unsigned, and less
// 4294967296 it is the -2147024809 that the local login test expects as subCode.
constexpr uint32_t kInvalidArg = 0x80070057u;   // E_INVALIDARG
constexpr uint32_t kUnspecified = 0x80004005u;  // E_FAIL

// ---- The world around the account: one per process

std::atomic<uint64_t> g_clockMs{uint64_t{1} << 40};
// setTickSource takes a plain function pointer, which can carry no state, so the time lives in a
// global. It is atomic because the account reads it on its callback thread while a test advances
// it.
uint64_t testClockMs() { return g_clockMs.load(); }
// Time moves forward only and is not put back between tests. A jump made in one test therefore
// also ages the precode that the next test finds on the shared account.
void advanceMs(uint64_t ms) { g_clockMs += ms; }

// One recorded call of the host's callback, with the bytes of its block copied out so that the
// block itself can be freed at once.
struct Event {
    int kind;
    int code;
    int subCode;
    std::string data;
    // The payload is left out of the comparison, so two events with different lists or pictures
    // count as equal. Tests that care about the bytes compare data separately.
    bool operator==(const Event& other) const {
        return kind == other.kind && code == other.code && subCode == other.subCode;
    }
};

// gtest finds this operator when a comparison fails and prints the triple instead of a dump of the
// object's bytes.
std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << "(" << event.kind << ", " << event.code << ", " << event.subCode << ")";
}

// Keeps each event's block (freed here, as its receiver must).
class Recorder : public IUserCallback {
public:
    // Called on the callback thread or on the SDK's thread, whichever raised the event, so the
    // list is guarded. The copy and the free happen before the lock is taken, which keeps the
    // locked part to a single push.
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override {
        Event event{kind, code, subCode, {}};
        if (data != nullptr && size > 0) event.data.assign(static_cast<const char*>(data), size);
        // The block comes from malloc and belongs to the receiver, hence free and the cast that
        // drops const. A null block is fine, since free ignores null.
        std::free(const_cast<void*>(data));
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(std::move(event));
        }
        // Notified after the inner scope has released the lock, so a woken waiter does not run
        // straight into a held mutex.
        m_changed.notify_all();
    }
    // Hands out a copy, because another thread may append while the test looks at the list. A
    // reference into the result dies with the temporary, so take an element by value to keep it.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
    }
    // Waits until at least count events are held since the last clear, not for count new ones;
    // callers that have not cleared pass the earlier size plus one. An event that came before the
    // call counts at once, and false means the limit passed.
    bool waitFor(size_t count, int limitMs = 30000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                  [&] { return m_events.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Everything the account talks to or writes into during the run: a settings folder, the two peers,
// the event sink and the captured log.
struct World {
    morva::platform::testing::TempTree config;
    zk_platform::FakeZkPlatform zk;
    signin_peer::FakeSignInServer signin;
    Recorder events;
    test_support::LogCapture log;
};
// Created in SetUp and not deleted, because the account's threads outlive the tests and may still
// raise events into the recorder.
World* g_world = nullptr;

class ZkWorld : public ::testing::Environment {
public:
    // The order matters: the settings folder, both peers and the test clock are in place before a
    // test first asks for the account. A fatal failure here makes gtest skip the tests instead of
    // running them against half a world.
    void SetUp() override {
        // In this style the child process starts the program anew, so it goes through this SetUp
        // as well and gets peers, settings and an account of its own. A bare fork would copy a
        // process whose other threads are gone.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        g_world = new World;
        ::setenv("XDG_CONFIG_HOME", g_world->config.root().c_str(), 1);
        ASSERT_TRUE(g_world->zk.start());
        g_world->zk.exportAddress();
        ASSERT_TRUE(g_world->signin.start());
        // The build keeps the stand-in in a folder of its own; once loaded,
        // the account's loader takes this copy without searching.
        ASSERT_NE(::dlopen(SDK_PATH, RTLD_NOW | RTLD_LOCAL), nullptr) << ::dlerror();
        // Set before the account is first used, so no precode gets a time from the steady clock
        // that would later be compared with the test clock.
        UserImplZKOpenSDK::setTickSource(&testClockMs);
    }
    // The account and its threads live to the end of the process; the peers
    // stop once every test is done, so none of their connection threads is
    // left finished and never joined.
    void TearDown() override {
        g_world->signin.stop();
        g_world->zk.stop();
    }
};
// Runs during static initialisation, before the tests start. gtest takes ownership of the
// environment, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ZkWorld);

UserImplZKOpenSDK* account() {
    return static_cast<UserImplZKOpenSDK*>(UserFactory::instance(USER_ACCOUNT_ZK_OPENSDK));
}

// Has to come before init. Requests then go to the fake service, and the first event already finds
// the recorder.
void prepare(UserImplZKOpenSDK* zk) {
    zk->setApiBase(g_world->signin.baseUrl().c_str());
    zk->setCallback(&g_world->events);
}

UserImplZKOpenSDK* runningAccount() {
    // The static makes init run once, on the thread of the test that asks first, which thereby
    // becomes the account's host thread. A failure is kept as null, so later tests fail in SetUp
    // and do not try a second init.
    static UserImplZKOpenSDK* const running = [] {
        UserImplZKOpenSDK* zk = account();
        prepare(zk);
        return zk->init() ? zk : nullptr;
    }();
    return running;
}

// Threads of this process once the count is `expected` or has held still
// for 300 ms (threads that start or end, the peers' included, show in the
// list a little later).
int settledThreadCount(int expected = -1) {
    int count = test_support::threadCount();
    int still = 0;
    // The loop sleeps 10 ms a round, so 30 unchanged rounds make the 300 ms and 1000 rounds cap
    // the wait at about ten seconds. A count that equals expected ends it at once; with the
    // default of -1 the stillness decides.
    for (int i = 0; i < 1000 && count != expected && still < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = test_support::threadCount();
        // One change starts the count of still rounds over, so a thread that shows up after 290 ms
        // buys another full 300 ms.
        still = now == count ? still + 1 : 0;
        count = now;
    }
    return count;
}

// A process of its own reports through its exit code and its error output
// only: its failures go there.
int exitCodeOfChild() {
    // Inside a test, the result of the running test already holds the parts that failed so far, so
    // they can be printed before the process leaves.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                         part.line_number(), part.message());
    }
    // The macro leaves through std::_Exit, which flushes no streams and runs no destructors, so
    // the running account is not torn down either. What should reach the parent has to be written
    // out here.
    std::fflush(stderr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

std::string settingsFile() { return g_world->config.path("Norvane/Morva/MorvaCG.ini"); }
// Opens the settings file as the account leaves it on disk. A missing key reads as an empty
// string, so a forgotten account and a stored empty id look the same to the tests.
std::string rememberedOpenId() {
    QSettings settings(QString::fromStdString(settingsFile()), QSettings::IniFormat);
    return settings.value("zkauth/openid").toString().toStdString();
}

// ---- Bring-up and shutdown, each in a process of its own

// Runs body in a new process of this program; its failures fail the test.
#define IN_OWN_PROCESS(...)                \
    EXPECT_EXIT(                           \
        {                                  \
            __VA_ARGS__;                   \
            std::_Exit(exitCodeOfChild()); \
        },                                 \
        ::testing::ExitedWithCode(0), "")

// Thread counts are taken relative to a settled baseline, because the peers have threads too. The
// first init adds two, and the second adds none, still returns true and replaces the recorded step
// 999 with 4. A single Initialize call at the platform shows that the SDK was not brought up
// twice.
TEST(ZkAccountLifecycleDeathTest, ASecondInitIsStepFourAndMakesNoSecondThread) {
    IN_OWN_PROCESS({
        UserImplZKOpenSDK* zk = account();
        prepare(zk);
        const int before = settledThreadCount();
        ASSERT_TRUE(zk->init());
        EXPECT_EQ(zk->lastInitStep(), 999);
        // The callback thread and the SDK's notifying thread.
        const int running = settledThreadCount(before + 2);
        EXPECT_EQ(running, before + 2);
        EXPECT_TRUE(zk->init());
        EXPECT_EQ(zk->lastInitStep(), 4);
        EXPECT_EQ(settledThreadCount(running), running);
        EXPECT_EQ(g_world->zk.calls("Initialize").size(), 1u);
        const zk_platform::Call initialize = g_world->zk.calls("Initialize").at(0);
        EXPECT_EQ(initialize.textValue("AppId"), kZkAppIdDefault);
        EXPECT_EQ(initialize.intValue("ProxyType"), 0);
        EXPECT_EQ(initialize.intValue("ProxyPort"), 0);
        EXPECT_EQ(initialize.textValue("ProxyHost"), "");
    });
}

// Needs its own process because uninit cannot be taken back and would end the shared account for
// all later tests. The requests still return true afterwards, so their result says nothing about
// whether anything will be done; the empty event list shows that nothing was.
TEST(ZkAccountLifecycleDeathTest, AfterUninitInitFailsAtStepTwoForTheRestOfTheProcess) {
    IN_OWN_PROCESS({
        UserImplZKOpenSDK* zk = account();
        prepare(zk);
        ASSERT_TRUE(zk->init());
        zk->uninit();
        EXPECT_TRUE(g_world->zk.waitForCalls(1, "Uninitialize"));
        EXPECT_FALSE(zk->init());
        EXPECT_EQ(zk->lastInitStep(), 2);
        // Requests go nowhere and raise nothing.
        EXPECT_TRUE(zk->requestAutoLoginList());
        EXPECT_TRUE(zk->localLogin("oid-1"));
        EXPECT_TRUE(g_world->events.events().empty());
    });
}

// The replaced maker refuses the window, so init has to undo the listener and the SDK it had
// already set up. Unlike after uninit, a later init works: it reaches 999, and the notification
// sent in between is then delivered as (2, 50108, 0). That late delivery also proves the new
// listener is in place.
TEST(ZkAccountLifecycleDeathTest, AWindowThreadThatFailsEndsInitAtStepSixWithNothingLeftBehind) {
    IN_OWN_PROCESS({
        UserImplZKOpenSDK* zk = account();
        prepare(zk);
        const int before = settledThreadCount();
        CallbackWindow::setWindowMakerForTesting([] { return false; });
        EXPECT_FALSE(zk->init());  // returns: the wait ends with the thread
        EXPECT_EQ(zk->lastInitStep(), 6);
        EXPECT_TRUE(g_world->zk.waitForCalls(1, "Uninitialize")) << "the SDK was left initialised";
        EXPECT_EQ(settledThreadCount(before), before) << "a thread was left running";
        // The listener is gone: a notification reaches no one.
        const int64_t seq = g_world->zk.notify(3, {{"ResultCode", num(0)}, {"QRCodeState", num(2)}});
        // No poller runs to take it; the events stay empty either way.
        EXPECT_TRUE(g_world->events.events().empty());

        // Nothing stands in the way of a later init.
        CallbackWindow::setWindowMakerForTesting(nullptr);
        ASSERT_TRUE(zk->init());
        EXPECT_EQ(zk->lastInitStep(), 999);
        EXPECT_TRUE(g_world->zk.waitDelivered(seq));
        ASSERT_TRUE(g_world->events.waitFor(1));
        EXPECT_EQ(g_world->events.events().at(0), (Event{2, 50108, 0, {}}));
    });
}

#if MORVA_DCHECK_IS_ON
// The account's thread rules, each broken once in a process of its own: the
// debug check stops it with a line naming the rule.
CallbackWindow* g_selfStopping = nullptr;

// The rules are checked by debug assertions, so the test is compiled only where those are on.
// EXPECT_DEATH wants both a non-zero exit and a matching error output.
TEST(ZkAccountThreadRuleDeathTest, ABrokenThreadRuleStopsTheProcess) {
    struct Case {
        const char* name;
        void (*breakRule)();
        const char* message;
    };
    // The table holds plain function pointers, so the lambdas may capture nothing; that is why the
    // window of the last case is reached through a global.
    const Case cases[] = {
        {"uninit from a thread other than init's",
         [] {
             // init binds the host thread to the one running this lambda, and the new thread then
             // breaks the rule. Leaving with 3 when init fails is also a non-zero exit, but it
             // lacks the expected message, so the case fails instead of passing for the wrong
             // reason.
             UserImplZKOpenSDK* zk = account();
             prepare(zk);
             if (!zk->init()) std::_Exit(3);
             std::thread([zk] { zk->uninit(); }).join();
         },
         "uninit.*must run on the thread of m_hostThread"},
        {"a handler run on the host thread while the callback thread runs",
         [] {
             // kMsgLogout is chosen because it has a handler. Messages 2024 and 2032 have none,
             // and the test of the message range calls them from the host thread without being
             // stopped.
             UserImplZKOpenSDK* zk = account();
             prepare(zk);
             if (!zk->init()) std::_Exit(3);
             zk->handleWindowMessage(kMsgLogout, 0, 0);
         },
         "handleWindowMessage.*must run on the thread of m_callbackWindow.windowThread\\(\\)"},
        {"a callback window stopped from its own thread, which stop joins",
         [] {
             // The window maker runs on the window's own thread, so calling stop from it makes
             // that thread try to join itself. The account plays no part, hence the null argument.
             g_selfStopping = new CallbackWindow(nullptr);
             CallbackWindow::setWindowMakerForTesting([] { return g_selfStopping->stop(); });
             g_selfStopping->launch();
         },
         "stop.*must not run on the thread of m_windowThread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case dies in a new process, so a broken account or a replaced window maker does not
        // carry over to the next one.
        EXPECT_DEATH(c.breakRule(), c.message);
    }
}
#endif

// ---- The running account

class ZkAccountTest : public ::testing::Test {
protected:
    // Events and log are cleared after runningAccount, so what init logged does not count against
    // the test, and events are counted from zero. The held precode and the clock carry over from
    // earlier tests.
    void SetUp() override {
        m_zk = runningAccount();
        ASSERT_NE(m_zk, nullptr) << g_world->log.dump();
        g_world->events.clear();
        g_world->log.clear();
    }

    zk_platform::FakeZkPlatform& platform() { return g_world->zk; }
    signin_peer::FakeSignInServer& signin() { return g_world->signin; }
    Recorder& events() { return g_world->events; }
    test_support::LogCapture& log() { return g_world->log; }

    // Sends a notification and waits until the account has parsed it.
    void deliver(long type, nlohmann::json data) {
        // Events raised while the notification is parsed are in the recorder when this returns, so
        // tests may check them without waiting. Work handed on to the callback thread, such as the
        // ticket exchange, may still be running; use waitFor or drainCallbackThread for that.
        ASSERT_TRUE(platform().waitDelivered(platform().notify(type, std::move(data))));
    }

    // Waits for the callback thread to finish what was posted so far: the
    // sentinel's event (5, 50405, 0) comes after theirs.
    void drainCallbackThread() {
        // An empty open id is refused with an event of its own and without a sign-in, which makes
        // it a harmless marker at the end of the queue. The marker stays in the recorder, so
        // callers count it in or filter it with eventsWithout.
        const size_t before = events().events().size();
        ASSERT_TRUE(m_zk->localLogin(""));
        ASSERT_TRUE(events().waitFor(before + 1));
        ASSERT_EQ(events().events().back(), (Event{5, 50405, 0, {}}));
    }

    // Drops all events equal to the sentinel, payload ignored. A genuine (5, 50405, 0) would
    // vanish with it, so don't use this where that refusal is what is tested.
    std::vector<Event> eventsWithout(const Event& sentinel) {
        std::vector<Event> out;
        for (const Event& event : events().events())
            if (!(event == sentinel)) out.push_back(event);
        return out;
    }

    // A QR-code sign-in that the service accepts, through to the profile.
    void signIn(const std::string& openId = "oid-8c2f41d0e5", const std::string& ctk = "ct+k/1=&x") {
        // The ticket is made known to the service before the notification goes out, because the
        // exchange can start as soon as the SDK's thread has parsed it.
        signin().addZkTicket(ctk, openId, {"u-77", "sk-secret-5", "mt-launch-9"});
        const size_t before = events().events().size();
        platform().notify(
            3,
            {{"ResultCode", num(0)}, {"QRCodeState", num(3)}, {"openid", text(openId)}, {"ctk", text(ctk)}});
        // A sign-in that works raises a single event, the one for the profile. A failed exchange
        // would put 50603 there instead, and the check below then prints the log.
        ASSERT_TRUE(events().waitFor(before + 1));
        ASSERT_EQ(events().events().back(), (Event{6, 50601, 0, {}})) << log().dump();
    }

    // Goes the whole way: logout posts, the SDK signs out, and its notification 100 raises 50501.
    // Waiting for that event leaves the shared account signed out before the next test starts.
    void signOut() {
        const size_t before = events().events().size();
        m_zk->logout();
        ASSERT_TRUE(events().waitFor(before + 1));
        ASSERT_EQ(events().events().back(), (Event{1, 50501, 0, {}}));
    }

    // The host's view of a packed list: key -> the four values.
    static std::map<int, std::vector<std::string>> unpack(const std::string& block, bool rawFourth) {
        // Keys in the result are the entries' positions in the SDK's array, so a gap shows which
        // entry was left out. A block that cannot be unpacked gives an empty map.
        std::map<int, std::vector<std::string>> out;
        corekit::CLocalKv outer;
        if (!outer.UnpackFromBuffer(block.data(), block.size())) return out;
        // Probes positions 0 to 15, which covers the short lists used here; an entry further back
        // would be missed.
        for (int key = 0; key < 16; ++key) {
            corekit::CLocalKv inner;
            if (!outer.GetKv(static_cast<uint16_t>(key), inner)) continue;
            std::vector<std::string> values(4);
            for (int i = 0; i < 3; ++i) inner.GetString(static_cast<uint16_t>(i + 1), values[i]);
            // The auto-login list stores picture bytes under key 4 and the local list a text, so
            // the caller has to say which reader fits.
            if (rawFourth)
                inner.GetRawBuffer(4, values[3]);
            else
                inner.GetString(4, values[3]);
            out[key] = values;
        }
        return out;
    }

    // Borrowed from the factory and shared by all tests of the fixture; the fixture does not
    // delete it.
    UserImplZKOpenSDK* m_zk = nullptr;
};

TEST_F(ZkAccountTest, TwoQrRequestsWithinTenMinutesShareOnePrecodeAndTheBoundIsIncluded) {
    advanceMs(24 * 3600 * 1000);  // whatever precode an earlier test left is stale
    const size_t precodes = signin().requests(signin_peer::kPrecodePath).size();
    const size_t logins = platform().calls("LoginByQRCode").size();
    // The argument is the total of precode requests since the test began, not the number this call
    // adds. The assertions inside return from the lambda alone, not from the test.
    auto qr = [&](size_t expectedPrecodes) {
        const size_t before = events().events().size();
        ASSERT_TRUE(m_zk->requestQRCode());
        // Notification 2 follows each accepted request with the picture.
        ASSERT_TRUE(events().waitFor(before + 1));
        EXPECT_EQ(events().events().back(), (Event{2, 50107, 0, {}}));
        EXPECT_EQ(signin().requests(signin_peer::kPrecodePath).size(), precodes + expectedPrecodes);
    };
    qr(1);
    const std::vector<signin_peer::Request> asked = signin().requests(signin_peer::kPrecodePath);
    EXPECT_EQ(asked.back().param("sn"), platform().serialNumber());  // "+", "/" and "=" arrive intact
    EXPECT_EQ(asked.back().param("platform"), "2");
    const std::string first = signin().lastPrecode();
    // With the first precode fetched at time T, this request at T and the next at T + 600000 reuse
    // it. The last one, at T + 600001, is too late and brings the total to two.
    qr(1);
    advanceMs(600000);  // exactly ten minutes old: still used
    qr(1);
    advanceMs(1);
    qr(2);

    const std::vector<zk_platform::Call> calls = platform().calls("LoginByQRCode");
    ASSERT_EQ(calls.size(), logins + 4);
    // Four sign-ins were made. The first three carry the first precode, and the last carries the
    // new one, which must differ.
    for (size_t i = logins; i < logins + 3; ++i) EXPECT_EQ(calls[i].textValue("PreCode"), first);
    EXPECT_EQ(calls.back().textValue("PreCode"), signin().lastPrecode());
    EXPECT_NE(signin().lastPrecode(), first);
    EXPECT_EQ(calls.back().intValue("Size"), 200);
    EXPECT_EQ(calls.back().intValue("bSaved"), 1);
}

TEST_F(ZkAccountTest, AFailedRefreshIsReportedThoughAnExpiredPrecodeIsHeld) {
    // A precode is held, then expires; its refresh is refused.
    ASSERT_TRUE(m_zk->requestQRCode());
    ASSERT_TRUE(events().waitFor(1));
    // One millisecond past the lifetime, so a precode is still held but may not be used. The
    // refusal's 4001 then has to arrive as the event's subCode.
    advanceMs(600001);
    signin().script(signin_peer::kPrecodePath, Action::serverCode(4001, "busy"));
    const size_t logins = platform().calls("LoginByQRCode").size();
    events().clear();
    ASSERT_TRUE(m_zk->requestQRCode());
    ASSERT_TRUE(events().waitFor(1));
    EXPECT_EQ(events().events().at(0), (Event{2, 50103, 4001, {}}));
    // The event alone does not show that the handler is done. Draining lets a sign-in that wrongly
    // followed the failed refresh reach the platform before the calls are counted.
    drainCallbackThread();
    EXPECT_EQ(platform().calls("LoginByQRCode").size(), logins) << "signed in with an expired precode";
}

TEST_F(ZkAccountTest, LoginByQrCodeAnswersOtherThanNotReadyCountAsAccepted) {
    // Fresh precode first, so the refusal's subCode is that of no request.
    advanceMs(24 * 3600 * 1000);
    ASSERT_TRUE(m_zk->requestQRCode());
    ASSERT_TRUE(events().waitFor(1));
    events().clear();

    platform().script("LoginByQRCode", CallScript{kUnspecified, false, true, {}});
    ASSERT_TRUE(m_zk->requestQRCode());
    drainCallbackThread();
    // The one event is the sentinel of the drain, so the answer 0x80004005 raised nothing itself.
    EXPECT_EQ(events().events().size(), 1u) << "0x80004005 raised an event";

    events().clear();
    platform().script("LoginByQRCode", CallScript{kRefused, false, true, {}});
    ASSERT_TRUE(m_zk->requestQRCode());
    ASSERT_TRUE(events().waitFor(1));
    // The precode was still fresh, so no web request took place and subCode is 0.
    EXPECT_EQ(events().events().at(0), (Event{2, 50103, 0, {}}));
}

TEST_F(ZkAccountTest, TheQrPictureArrivesAsTheBytesDownloaded) {
    // The 3000 zero bytes in the middle would cut the picture short wherever it is treated as a C
    // string. The full 8 + 3000 + 3 = 3011 bytes have to come through.
    const std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0') + "end";
    platform().setQrPicture(picture);
    deliver(2, {{"ResultCode", num(0)}, {"QRCodeImageUrl", text(platform().qrPictureUrl())}});
    // Checked without a wait: the download and the event both happen before the notification
    // counts as delivered.
    ASSERT_EQ(events().events().size(), 1u);
    EXPECT_EQ(events().events().at(0), (Event{2, 50107, 0, {}}));
    EXPECT_EQ(events().events().at(0).data, picture);

    events().clear();
    deliver(2, {{"ResultCode", num(7)}});
    deliver(2, {{"ResultCode", num(0)}});
    deliver(2, {{"ResultCode", num(0)}, {"QRCodeImageUrl", text(platform().baseUrl() + "/missing.png")}});
    // Three notifications give two events. A refusal passes on its code 7, a success without an
    // address has no code to give and reports 0, and the missing picture stays silent.
    const std::vector<Event> expected = {{2, 50111, 7, {}}, {2, 50111, 0, {}}};
    EXPECT_EQ(events().events(), expected) << "a failed download raises nothing";
}

TEST_F(ZkAccountTest, ScanStatesBecomeTheirEventsAndACancelIsSilent) {
    struct Case {
        const char* name;
        nlohmann::json data;
        std::vector<Event> expected;
    };
    // The state is looked at even when the result is a failure, so a failed state 2 still gives
    // 50108. A failure whose message begins with the user's cancel, or that has no message, is
    // silent. A state sent as text is not read as 3: it falls to 50112 and starts no sign-in. A
    // proper state 3 is left to the sign-in tests, since it leads on to the exchange.
    const Case cases[] = {
        {"state 1", {{"ResultCode", num(0)}, {"QRCodeState", num(1)}}, {}},
        {"state 2", {{"ResultCode", num(0)}, {"QRCodeState", num(2)}}, {{2, 50108, 0, {}}}},
        {"state 4", {{"ResultCode", num(0)}, {"QRCodeState", num(4)}}, {{2, 50101, 0, {}}}},
        {"state 7",
         {{"ResultCode", num(5)}, {"ResultMessage", text("expired")}, {"QRCodeState", num(7)}},
         {{2, 50112, 5, {}}}},
        {"failed, state 2",
         {{"ResultCode", num(5)}, {"ResultMessage", text("other")}, {"QRCodeState", num(2)}},
         {{2, 50108, 0, {}}}},
        {"user cancel", {{"ResultCode", num(5)}, {"ResultMessage", text("user cancel! by the user")}}, {}},
        {"failed without message", {{"ResultCode", num(5)}, {"QRCodeState", num(7)}}, {}},
        {"state of another type", {{"ResultCode", num(0)}, {"QRCodeState", text("3")}}, {{2, 50112, 0, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        deliver(3, c.data);
        EXPECT_EQ(events().events(), c.expected);
    }
}

TEST_F(ZkAccountTest, AQrSignInIsExchangedForTheSessionAndTheProfileAndRemembered) {
    // The ticket holds characters that mean something in a query. Unescaped, its & would end the
    // code parameter early and its + could be read as a space.
    signIn("oid-8c2f41d0e5", "ct+k/1=&x");
    const std::vector<signin_peer::Request> oauth = signin().requests(signin_peer::kOauthPath);
    ASSERT_FALSE(oauth.empty());
    const signin_peer::Request& exchange = oauth.back();
    EXPECT_EQ(exchange.param("code"), "ct+k/1=&x");
    EXPECT_EQ(exchange.param("openid"), "oid-8c2f41d0e5");
    // rfind with position 0 tests for a prefix. Here + becomes %2B, / becomes %2F, = becomes %3D
    // and & becomes %26. The values of device_id and client_version are not compared, so the query
    // is checked in pieces.
    EXPECT_EQ(exchange.query.rfind("code=ct%2Bk%2F1%3D%26x&openid=oid-8c2f41d0e5&state=0&device_id=", 0), 0u)
        << exchange.query;
    EXPECT_NE(exchange.query.find("&device_type=0&platform=1&client_version="), std::string::npos);
    // The tail &login_mode=2 is 13 characters long, so this also shows that nothing follows it.
    EXPECT_EQ(exchange.query.substr(exchange.query.size() - 13), "&login_mode=2");

    EXPECT_STREQ(m_zk->openId(), "oid-8c2f41d0e5");
    EXPECT_STREQ(m_zk->userId(), "u-77");
    EXPECT_STREQ(m_zk->sessionKey(), "sk-secret-5");
    EXPECT_STREQ(m_zk->morvaToken(), "mt-launch-9");
    EXPECT_STREQ(m_zk->gender(), "f");
    EXPECT_STREQ(m_zk->headUrl(), "https://img.zk.example/h/1.png");
    EXPECT_STREQ(m_zk->nickname(), "Mira");
    EXPECT_EQ(rememberedOpenId(), "oid-8c2f41d0e5");

    // Nothing personal or secret reached the log.
    for (const char* secret : {"ct+k/1=&x", "ct%2Bk", "oid-8c2f41d0e5", "sk-secret-5", "mt-launch-9", "Mira",
                               "figureurl", "img.zk.example"})
        EXPECT_TRUE(log().never(secret)) << secret << "\n" << log().dump();
    signOut();
}

TEST_F(ZkAccountTest, AnExchangeReplyWithoutLaunchTokenSignsTheSdkOutAndFails) {
    const size_t logouts = platform().calls("Logout").size();
    // The reply reports success and has a user id and a session key, but no morva_token. One
    // missing value is enough to refuse the whole session, so not even the parts that did arrive
    // may be kept.
    signin().script(
        signin_peer::kOauthPath,
        Action::json(R"({"code":0,"message":"ok","session_key":"sk-1","session_info":{"userid":"u-1"}})"));
    platform().notify(3, {{"ResultCode", num(0)},
                          {"QRCodeState", num(3)},
                          {"openid", text("oid-x1")},
                          {"ctk", text("ctk-x1")}});
    // 50603 on the callback thread, then the SDK's sign-out.
    ASSERT_TRUE(events().waitFor(2));
    // The order is part of the check: the failure is raised before the SDK is signed out, and that
    // sign-out then reports itself through its own event.
    const std::vector<Event> expected = {{6, 50603, 0, {}}, {1, 50501, 0, {}}};
    EXPECT_EQ(events().events(), expected);
    EXPECT_EQ(platform().calls("Logout").size(), logouts + 1);
    EXPECT_STREQ(m_zk->sessionKey(), "");
    EXPECT_STREQ(m_zk->userId(), "");
    EXPECT_TRUE(log().has("params has no session_info, session_key or morva_token"));
}

TEST_F(ZkAccountTest, ExchangeFailuresRaise50603WithTheirNumber) {
    struct Case {
        const char* name;
        Action reply;
        int subCode;
    };
    // subCode tells who failed: the service's own code (2301), the HTTP status (502), or 0 when an
    // answer came but could not be used. The third case shows that session_key counts only at the
    // top level of the reply, while userid is read from session_info.
    const Case cases[] = {
        {"service code", Action::serverCode(2301, "ticket expired"), 2301},
        {"empty launch token",
         Action::json(
             R"({"code":0,"message":"ok","session_key":"k","morva_token":"","session_info":{"userid":"u"}})"),
         0},
        {"key inside session_info only",
         Action::json(
             R"({"code":0,"message":"ok","session_info":{"userid":"u","session_key":"k"},"morva_token":"t"})"),
         0},
        {"no JSON", Action::answer(200, "<html>", "text/html"), 0},
        {"HTTP error", Action::answer(502, "", "text/plain"), 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        signin().script(signin_peer::kOauthPath, c.reply);
        // Uses the quick login's notification, which leads to the same exchange as the QR code's
        // without a scan state.
        platform().notify(5, {{"ResultCode", num(0)}, {"openid", text("oid-q")}, {"ctk", text("ctk-q")}});
        ASSERT_TRUE(events().waitFor(2));
        const std::vector<Event> expected = {{6, 50603, c.subCode, {}}, {1, 50501, 0, {}}};
        EXPECT_EQ(events().events(), expected);
        EXPECT_STREQ(m_zk->sessionKey(), "");
    }
}

TEST_F(ZkAccountTest, ASuccessWithoutOpenIdOrTicketAsksNothingAndFails) {
    const size_t exchanges = signin().requests(signin_peer::kOauthPath).size();
    // Three roads, each with a different gap: no open id, no ticket, and a ticket of the wrong
    // type, which counts as missing.
    deliver(3, {{"ResultCode", num(0)}, {"QRCodeState", num(3)}, {"ctk", text("ctk-only")}});
    deliver(5, {{"ResultCode", num(0)}, {"openid", text("oid-only")}});
    deliver(9, {{"ResultCode", num(0)}, {"openid", text("oid-2")}, {"ctk", num(4)}});
    drainCallbackThread();
    const std::vector<Event> expected = {{6, 50603, 0, {}}, {6, 50603, 0, {}}, {6, 50603, 0, {}}};
    EXPECT_EQ(eventsWithout({5, 50405, 0, {}}), expected);
    // Counted after the drain, so an exchange that had been posted by mistake would already have
    // reached the service.
    EXPECT_EQ(signin().requests(signin_peer::kOauthPath).size(), exchanges);
}

TEST_F(ZkAccountTest, TheAutoLoginListIsPackedWithoutTheEntriesItCannotUse) {
    const std::string head(1200, '\x7f');
    auto user = [&](const char* uin, const char* nick, const char* id, const std::string& picture) {
        nlohmann::json entry = {{"UIN", text(uin)}, {"UserId", text(id)}, {"HeadImage", bytes(picture)}};
        // A null nickname leaves the key out altogether, which is not the same as sending an empty
        // text.
        if (nick != nullptr) entry["NickName"] = text(nick);
        return entry;
    };
    // Position 0 has no nickname, and the picture at position 2 is 65536 bytes, one more than a
    // 16-bit length can hold. Both are left out. Position 3, with exactly 65535 bytes, is expected
    // to stay.
    deliver(4, {{"ResultCode", num(0)},
                {"UsersCount", num(4)},
                {"Users", list({user("10001", nullptr, "zk-1", head), user("10002", "Bo", "zk-2", head),
                                user("10003", "Big", "zk-3", std::string(65536, 'x')),
                                user("10004", "Max", "zk-4", std::string(65535, 'y'))})}});
    ASSERT_EQ(events().events().size(), 1u);
    const Event listed = events().events().at(0);
    EXPECT_EQ(listed, (Event{4, 50303, 0, {}}));
    const auto entries = unpack(listed.data, true);
    // Entries keep their positions 1 and 3 and are not renumbered, so the host can tell them by
    // their place in the SDK's array.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(1), (std::vector<std::string>{"10002", "Bo", "zk-2", head}));
    EXPECT_EQ(entries.at(3).at(3).size(), 65535u);
    EXPECT_TRUE(log().has("avatar too big")) << log().dump();
    EXPECT_TRUE(log().never("10002") && log().never("Bo,")) << log().dump();

    struct Case {
        const char* name;
        nlohmann::json data;
        Event expected;
    };
    // A count of 3 with one entry spoils the whole list, and a list whose entries are all unusable
    // is also an error. A count of 0 is different: it has its own code, 50302, and needs no array.
    const Case cases[] = {
        {"count not the array's",
         {{"ResultCode", num(0)}, {"UsersCount", num(3)}, {"Users", list({user("1", "a", "b", head)})}},
         {4, 50304, 0, {}}},
        {"empty", {{"ResultCode", num(0)}, {"UsersCount", num(0)}}, {4, 50302, 0, {}}},
        {"refused", {{"ResultCode", num(12)}, {"ResultMessage", text("no")}}, {4, 50304, 12, {}}},
        {"no count", {{"ResultCode", num(0)}, {"Users", list({})}}, {4, 50304, 0, {}}},
        {"no usable entry",
         {{"ResultCode", num(0)}, {"UsersCount", num(1)}, {"Users", list({nlohmann::json()})}},
         {4, 50304, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        deliver(4, c.data);
        EXPECT_EQ(events().events(), (std::vector<Event>{c.expected}));
    }
}

TEST_F(ZkAccountTest, AQuickLoginSendsTheUserAndPrecodeAndItsResultIsExchanged) {
    EXPECT_FALSE(m_zk->quickLogin(nullptr));
    const size_t before = platform().calls("LoginByAutoLoginUser").size();
    ASSERT_TRUE(m_zk->quickLogin("zk-2"));
    // quickLogin merely posts, so the call reaches the platform some time after it returned true.
    ASSERT_TRUE(platform().waitForCalls(before + 1, "LoginByAutoLoginUser"));
    const zk_platform::Call call = platform().calls("LoginByAutoLoginUser").back();
    EXPECT_EQ(call.textValue("UserId"), "zk-2");
    EXPECT_FALSE(call.textValue("PreCode").empty());
    EXPECT_EQ(call.intValue("bSaved"), 1);

    // A refusal that arrives later as a notification ends the road with the SDK's code 31 and no
    // exchange.
    deliver(5, {{"ResultCode", num(31)}, {"ResultMessage", text("gone")}});
    EXPECT_EQ(events().events(), (std::vector<Event>{{4, 50306, 31, {}}}));

    events().clear();
    signin().addZkTicket("ctk-quick", "oid-quick", {"u-9", "sk-9", "mt-9"});
    platform().notify(5, {{"ResultCode", num(0)}, {"openid", text("oid-quick")}, {"ctk", text("ctk-quick")}});
    ASSERT_TRUE(events().waitFor(1));
    EXPECT_EQ(events().events().at(0), (Event{6, 50601, 0, {}}));
    EXPECT_STREQ(m_zk->sessionKey(), "sk-9");
    signOut();
}

// The application id decides which entries stay, so the foreign one at position 0 is gone and keys
// 1 and 2 remain. Unlike in the auto-login list, an entry without nickname and pictures is kept,
// with empty values.
TEST_F(ZkAccountTest, TheLocalLoginListKeepsOnlyThisApplicationsEntries) {
    auto entry = [](const char* appId, const char* openId) {
        return nlohmann::json{{"appid", text(appId)},
                              {"openid", text(openId)},
                              {"nickname", text("Lee")},
                              {"headurl_1", text("https://h/1")},
                              {"headurl_2", text("https://h/2")}};
    };
    deliver(8, {{"ResultCode", num(0)},
                {"LocalLoginList",
                 list({entry("999999999", "oid-foreign"), entry(kZkAppIdDefault, "oid-mine"),
                       nlohmann::json{{"appid", text(kZkAppIdDefault)}, {"openid", text("oid-bare")}}})}});
    ASSERT_EQ(events().events().size(), 1u);
    EXPECT_EQ(events().events().at(0), (Event{5, 50403, 0, {}}));
    const auto entries = unpack(events().events().at(0).data, false);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(1), (std::vector<std::string>{"oid-mine", "Lee", "https://h/1", "https://h/2"}));
    EXPECT_EQ(entries.at(2), (std::vector<std::string>{"oid-bare", "", "", ""}));
    EXPECT_TRUE(log().never("oid-mine")) << log().dump();

    events().clear();
    deliver(8, {{"ResultCode", num(0)}, {"LocalLoginList", list({})}});
    deliver(8, {{"ResultCode", num(0)}});
    deliver(8, {{"ResultCode", num(3)}});
    // An empty array and a missing one are treated alike, both with subCode 0; a refusal brings
    // its own code 3.
    const std::vector<Event> expected = {{5, 50404, 0, {}}, {5, 50404, 0, {}}, {5, 50404, 3, {}}};
    EXPECT_EQ(events().events(), expected);
}

TEST_F(ZkAccountTest, LocalLoginRefusalsCarryTheSdksAnswer) {
    ASSERT_TRUE(m_zk->localLogin(""));
    ASSERT_TRUE(events().waitFor(1));
    EXPECT_EQ(events().events().at(0), (Event{5, 50405, 0, {}}));

    events().clear();
    platform().script("LoginByLocalLoginUser", CallScript{kInvalidArg, false, true, {}});
    ASSERT_TRUE(m_zk->localLogin("oid-mine"));
    ASSERT_TRUE(events().waitFor(1));
    // The call itself was refused, so subCode is the SDK's answer read as a signed number. For the
    // empty id above it is 0.
    EXPECT_EQ(events().events().at(0), (Event{5, 50405, -2147024809, {}}));
    EXPECT_EQ(platform().calls("LoginByLocalLoginUser").back().textValue("openid"), "oid-mine");

    events().clear();
    deliver(9, {{"ResultCode", num(8)}, {"ResultMessage", text("no")}});
    // A refusal that comes later, as notification 9, has its own code 50406, so the host can tell
    // it from a call that was turned down at once.
    EXPECT_EQ(events().events(), (std::vector<Event>{{5, 50406, 8, {}}}));
}

TEST_F(ZkAccountTest, UserInfoThatTheSdkOrTheBodyRefusesIsReportedAs50602) {
    struct Case {
        const char* name;
        nlohmann::json data;
        Event expected;
    };
    // subCode is filled from the SDK's ResultCode, so a ret of 100 inside the body still reports
    // 0. The last case must stay last: it succeeds without a nickname, and the checks after the
    // loop read what it left behind.
    const Case cases[] = {
        {"ret 100", {{"ResultCode", num(0)}, {"body", text(R"({"ret":100,"msg":"no"})")}}, {6, 50602, 0, {}}},
        {"no ret", {{"ResultCode", num(0)}, {"body", text(R"({"msg":"no"})")}}, {6, 50602, 0, {}}},
        {"no JSON", {{"ResultCode", num(0)}, {"body", text("nickname=Mira")}}, {6, 50602, 0, {}}},
        {"no body", {{"ResultCode", num(0)}}, {6, 50602, 0, {}}},
        {"SDK refused", {{"ResultCode", num(40)}}, {6, 50602, 40, {}}},
        {"no nickname",
         {{"ResultCode", num(0)}, {"body", text(R"({"ret":0,"msg":"ok","gender":"m"})")}},
         {6, 50601, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        deliver(11, c.data);
        EXPECT_EQ(events().events(), (std::vector<Event>{c.expected}));
    }
    // The missing nickname reads as an empty text and does not turn the profile into a failure.
    EXPECT_STREQ(m_zk->nickname(), "");
    EXPECT_STREQ(m_zk->gender(), "m");
}

TEST_F(ZkAccountTest, ASignOutClearsTheSessionTheLaunchTokenAndTheRememberedAccount) {
    signIn();
    ASSERT_EQ(rememberedOpenId(), "oid-8c2f41d0e5");

    events().clear();
    // A failed sign-out must change nothing: the checks below still find the session key and the
    // open id of the sign-in.
    deliver(100, {{"ResultCode", num(3)}, {"ResultMessage", text("busy")}});
    EXPECT_EQ(events().events(), (std::vector<Event>{{1, 50502, 3, {}}}));
    EXPECT_STREQ(m_zk->sessionKey(), "sk-secret-5");
    EXPECT_STREQ(m_zk->openId(), "oid-8c2f41d0e5");

    events().clear();
    // On success the account forgets all it held, and the remembered open id goes from the
    // settings file too.
    deliver(100, {{"ResultCode", num(0)}, {"OpenId", text("oid-8c2f41d0e5")}});
    EXPECT_EQ(events().events(), (std::vector<Event>{{1, 50501, 0, {}}}));
    for (const char* value :
         {m_zk->userId(), m_zk->sessionKey(), m_zk->morvaToken(), m_zk->openId(), m_zk->gender(),
          m_zk->headUrl(), m_zk->nickname(), m_zk->reservedString1(), m_zk->reservedString2()})
        EXPECT_STREQ(value, "");
    EXPECT_EQ(rememberedOpenId(), "");
}

TEST_F(ZkAccountTest, OnlyItsMessagesAndNotificationsReachTheAccount) {
    // Both ends of the range are answered though neither has a handler, which is also why they may
    // be called from the host thread here. The numbers just outside, 2023 and 2033, return 0.
    EXPECT_EQ(m_zk->handleWindowMessage(2024, 0, 0), 1);
    EXPECT_EQ(m_zk->handleWindowMessage(2032, 0, 0), 1);
    EXPECT_EQ(m_zk->handleWindowMessage(2033, 0, 0), 0);
    EXPECT_EQ(m_zk->handleWindowMessage(2023, 0, 0), 0);
    deliver(6, {{"ResultCode", num(0)}});
    deliver(10, {{"ResultCode", num(0)}});
    // A notification without data has to be caught before anything is read from it; the log line
    // below is its only trace.
    deliver(3, nullptr);
    deliver(999, {{"ResultCode", num(0)}, {"PreCode", text("debug-precode")}});
    EXPECT_TRUE(events().events().empty());
    EXPECT_TRUE(log().has("[login]open_sdk_call_back invalid param."));
}

TEST_F(ZkAccountTest, ANotifyingThreadThatStallsHoldsUpNoRequest) {
    // Holds the SDK's notifying thread, and the wait makes sure it is really held before anything
    // is sent. The drain then succeeds only if the callback thread does not depend on it.
    platform().stallEvents();
    ASSERT_TRUE(platform().waitForStalledPoll());
    const int64_t seq = platform().notify(3, {{"ResultCode", num(0)}, {"QRCodeState", num(2)}});
    // The callback thread still answers while the SDK's thread waits.
    drainCallbackThread();
    platform().release();
    ASSERT_TRUE(platform().waitDelivered(seq));
    // The held notification is late, not lost: after the release it gives its one event.
    EXPECT_EQ(eventsWithout({5, 50405, 0, {}}), (std::vector<Event>{{2, 50108, 0, {}}}));
}

TEST_F(ZkAccountTest, CancelClosesTheRequestEventOnceAndRequestsStillRun) {
    m_zk->cancel();
    m_zk->cancel();
    // The counter belongs to the shared account and covers its whole life, so a second test that
    // calls cancel would have to take this one into account.
    EXPECT_EQ(m_zk->requestEventCloses(), 1);
    // The scripted refusal makes the request answer with an event right away, which proves that it
    // still ran after the cancel.
    platform().script("LoginByQRCode", CallScript{kRefused, false, true, {}});
    ASSERT_TRUE(m_zk->requestQRCode());
    ASSERT_TRUE(events().waitFor(1));
    EXPECT_EQ(events().events().at(0).code, 50103);
}

}  // namespace
}  // namespace cg::client::user
