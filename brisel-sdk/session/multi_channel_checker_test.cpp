/*
 * Exercises MultiChannelChecker, which decides whether a second network channel may be requested,
 * with recording doubles in place of the user's listener and the platform adapter. The tests build
 * a checker, drive it through the logic thread or the adapter's listener interface, and compare
 * recorded calls, requests and log lines with exact text. Log lines share one process-wide buffer,
 * so the fixture switches the capture on and off around a test, and takeLog empties it between
 * cases. Work for the input/output thread runs in place, except in the one test that starts a real
 * thread to see where the callback lands.
 */
#include "brisel-sdk/session/multi_channel_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-sdk/base/message_loop/thread.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/session_test_support.h"

namespace brisel {
namespace {

// Log lines may arrive from the network threads while a test reads the buffer, so both functions
// below hold this mutex.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;

int captureLog(int level, const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // The vector builds its own std::string here, so the text behind line need not outlive this
    // call.
    g_logLines.push_back(line);
    return 0;
}

// The captured lines as "<tag> <text>", without the time stamps.
std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::vector<std::string> out;
    for (const std::string& l : g_logLines) {
        // "HH:MM:SS.mmm [X] 1234567890123 text"
        size_t stampEnd = l.find(' ', 17);
        // In the layout above, the time takes indexes 0 to 11, the tag with its space 13 to 16,
        // and the number starts at 17. The first space from there ends the number (index 30 for 13
        // digits), so the tag and the text behind that space are joined. A line with no such space
        // is kept whole.
        out.push_back(stampEnd == std::string::npos ? l : l.substr(13, 4) + l.substr(stampEnd + 1));
    }
    // Emptying under the same lock hands a line out once, so the next call sees just what was
    // logged since.
    g_logLines.clear();
    return out;
}

// Answers from the four switches, all yes by default, and records the questions in the order
// asked, with availability written as 0 or 1. The channel events leave no record. The list has no
// lock, so a test must read it after the check has finished, not while one runs.
class FakeMobileListener : public IMobileListener {
public:
    bool checkMobile = true, openMobile = true, checkWifi = true, openWifi = true;
    std::vector<std::string> calls;

    bool canCheckMobile() override { return note("canCheckMobile", checkMobile); }
    bool canOpenMobile(bool available) override {
        return note(std::string("canOpenMobile ") + (available ? "1" : "0"), openMobile);
    }
    bool canCheckDoubleWifi() override { return note("canCheckDoubleWifi", checkWifi); }
    bool canOpenDoubleWifi(bool available) override {
        return note(std::string("canOpenDoubleWifi ") + (available ? "1" : "0"), openWifi);
    }
    void onChannelOpened(int, const std::string&, int, int) override {}
    void onChannelClosed(int, int) override {}
    void onDeliveryChannelChanged(int, int) override {}
    bool onAdapterQuery(int what, int value) override {
        return note("query " + std::to_string(what) + " " + std::to_string(value), true);
    }

private:
    bool note(const std::string& call, bool answer) {
        calls.push_back(call);
        return answer;
    }
};

// A platform adapter that knows of a second network and records its requests.
class AnsweringAdapter : public MobileAdapter {
public:
    using MobileAdapter::MobileAdapter;
    bool checkIfUseDoubleWifiChannel() override { return true; }
    bool checkIfUseMobileChannel() override { return true; }
    bool requestMultiChannelSche(const std::string& request, const std::string& proxy, bool mobile) override {
        requests.push_back(request + "|" + proxy + "|" + (mobile ? "mobile" : "wifi"));
        return true;
    }
    // Plays the platform's answer. The listener is held weakly, so with the checker gone this does
    // nothing, and query below answers false.
    void deliver(const MultiChannelScheResult& result) {
        if (auto l = m_listener.lock()) l->onMultiChannelScheResult(result);
    }
    bool query(int what, int value) {
        auto l = m_listener.lock();
        return l && l->onAdapterQuery(what, value);
    }
    std::vector<std::string> requests;
};

class CheckerTest : public ::testing::Test {
protected:
    // Old lines are dropped before the capture starts, and the capture starts after the launch, so
    // a test's log begins empty. The level has to be verbose because the expected lists include
    // [D] lines.
    void SetUp() override {
        NetThread::LaunchAll();
        takeLog();
        setLogLevel(kLogVerbose);
        setLogCallback(captureLog);
    }
    void TearDown() override {
        // The capture ends before the threads stop, so what they log on the way down stays out of
        // the shared buffer.
        setLogCallback(nullptr);
        NetThread::StopAll();
    }

    // A check where the stream session runs it: on the logic thread.
    static bool checkOnLogic(MultiChannelChecker& checker, bool mobile) {
        bool result = false;
        // The lambda writes to a local of this frame by reference, so runOn has to finish the task
        // before it returns; a plain post would not do here.
        test::runOn(NetThread::LOGIC, [&] { result = checker.check(mobile); });
        return result;
    }

    // Tasks for the input/output thread run here in place.
    MultiChannelChecker::TaskPoster inlinePoster = [](std::function<void()> task) {
        task();
        return true;
    };
};

TEST_F(CheckerTest, WithoutMobileListenerNothingHappens) {
    auto checker = std::make_shared<MultiChannelChecker>(inlinePoster);
    EXPECT_FALSE(checkOnLogic(*checker, true));
    EXPECT_FALSE(checkOnLogic(*checker, false));
    {
        auto gone = std::make_shared<FakeMobileListener>();
        // The checker must not keep the listener alive: gone is destroyed at the end of this
        // block, and the checks after it expect the same silent refusal as with no listener set.
        checker->setMobileListener(gone);
    }
    EXPECT_FALSE(checkOnLogic(*checker, true));
    EXPECT_FALSE(checkOnLogic(*checker, false));
    EXPECT_EQ(takeLog(), std::vector<std::string>{});
}

TEST_F(CheckerTest, DesktopAdapterNeverOffersASecondChannel) {
    // The first row shows that consent alone is not enough: canOpenMobile is asked with 0, answers
    // yes, and the check still ends in the warning. A Wi-Fi check that comes to nothing goes on to
    // the mobile check, so both Wi-Fi rows carry the mobile calls and end with the
    // onNotifyToCheckMobile line.
    struct Case {
        const char* name;
        bool mobile;  // argument of check
        bool checkMobile, checkWifi;
        std::vector<std::string> calls;
        std::vector<std::string> log;
    } cases[] = {
        {"mobile allowed",
         true,
         true,
         true,
         {"canCheckMobile", "canOpenMobile 0"},
         {"[D] checkIfUseMobileChannel result:0\n",
          "[W] checkUseMobile forbidden to open with channel after checking mobile channel\n"}},
        {"mobile refused",
         true,
         false,
         true,
         {"canCheckMobile"},
         {"[W] checkUseMobile forbidden to check mobile channel\n"}},
        {"wifi allowed, then mobile",
         false,
         true,
         true,
         {"canCheckDoubleWifi", "canOpenDoubleWifi 0", "canCheckMobile", "canOpenMobile 0"},
         {"[D] checkIfUseDoubleWifiChannel result:0\n", "[D] checkIfUseMobileChannel result:0\n",
          "[W] checkUseMobile forbidden to open with channel after checking mobile channel\n",
          "[I] onNotifyToCheckMobile\n"}},
        {"wifi refused, then mobile",
         false,
         true,
         false,
         {"canCheckDoubleWifi", "canCheckMobile", "canOpenMobile 0"},
         {"[W] forbidden to check double-wifi channel\n", "[D] checkIfUseMobileChannel result:0\n",
          "[W] checkUseMobile forbidden to open with channel after checking mobile channel\n",
          "[I] onNotifyToCheckMobile\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_shared<FakeMobileListener>();
        listener->checkMobile = c.checkMobile;
        listener->checkWifi = c.checkWifi;
        auto checker = std::make_shared<MultiChannelChecker>(inlinePoster);
        checker->setMobileListener(listener);
        EXPECT_FALSE(checkOnLogic(*checker, c.mobile));
        EXPECT_EQ(listener->calls, c.calls);
        // Reading the log also clears it, so each row is compared with its own lines alone.
        EXPECT_EQ(takeLog(), c.log);
        EXPECT_EQ(checker->getNetType(), 0);
    }
}

TEST_F(CheckerTest, AnsweringAdapterIsAskedForASchedule) {
    struct Case {
        bool mobile;
        bool openWifi;
        std::string request;
    } cases[] = {
        {true, true, "req-text|10.1.2.3:8000|mobile"},
        {false, true, "req-text|10.1.2.3:8000|wifi"},
        {false, false, "req-text|10.1.2.3:8000|mobile"},  // Wi-Fi refused: the mobile check follows
    };
    for (const Case& c : cases) {
        std::shared_ptr<AnsweringAdapter> adapter;
        auto checker =
            std::make_shared<MultiChannelChecker>(inlinePoster, [&](std::weak_ptr<IMobileAdapterListener> l) {
                // The factory has to run while the checker is being constructed: the tests use
                // adapter as soon as make_shared has returned.
                adapter = std::make_shared<AnsweringAdapter>(std::move(l));
                return adapter;
            });
        auto listener = std::make_shared<FakeMobileListener>();
        listener->openWifi = c.openWifi;
        checker->setMobileListener(listener);
        checker->setRequestText("req-text");
        checker->setProxyAddressText("10.1.2.3:8000");
        checkOnLogic(*checker, c.mobile);
        EXPECT_EQ(adapter->requests, std::vector<std::string>{c.request});
    }
    int succ = 0;
    for (const auto& l : takeLog()) succ += l == "[I] checkUseMobile succ, try to use double req\n";
    // The counted line belongs to mobile requests: rows one and three give 2, and the Wi-Fi
    // request of row two adds none.
    EXPECT_EQ(succ, 2);
}

// The call comes in on the input/output thread while the test body reads from its own, so both
// sides take the mutex. The thread id is stored beside each result to show where the call arrived.
class RecordingCallback : public IMultiChannelCheckerCallback {
public:
    void onCheckResult(std::string proxyAddress, int64_t netId, bool mobile) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(proxyAddress + " " + std::to_string(netId) + " " + (mobile ? "1" : "0"));
        threads.push_back(std::this_thread::get_id());
        cond.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> results;
    std::vector<std::thread::id> threads;
};

TEST_F(CheckerTest, ScheduleResultReachesTheCallbackOnTheIoThreadOnce) {
    Lite::Thread io("test.io");
    ASSERT_TRUE(io.Start(0));
    std::atomic<std::thread::id> ioId;
    // Posted ahead of the result tasks, so ioId is set by the time the callback's thread is
    // compared with it.
    io.PostTask([&] { ioId = std::this_thread::get_id(); });

    std::shared_ptr<AnsweringAdapter> adapter;
    auto checker = std::make_shared<MultiChannelChecker>(
        [&io](std::function<void()> task) { return io.PostTask(std::move(task)); },
        [&](std::weak_ptr<IMobileAdapterListener> l) {
            adapter = std::make_shared<AnsweringAdapter>(std::move(l));
            return adapter;
        });
    auto callback = std::make_shared<RecordingCallback>();
    checker->setCallback(callback);

    // A non-zero retCode has to end in a log line without a callback, so one result is expected
    // below although two are delivered.
    MultiChannelScheResult failed;
    failed.retCode = 7;
    failed.message = "no capacity";
    adapter->deliver(failed);

    MultiChannelScheResult ok;
    ok.proxyAddress = "10.0.0.9:20006";
    ok.netId = 1234567890123LL;
    ok.mobile = true;
    std::thread other([&] { adapter->deliver(ok); });  // results may come from any thread
    other.join();

    // Everything posted so far has run once this marker has.
    std::promise<void> drained;
    io.PostTask([&] { drained.set_value(); });
    drained.get_future().wait();
    {
        std::lock_guard<std::mutex> lock(callback->mutex);
        EXPECT_EQ(callback->results, std::vector<std::string>{"10.0.0.9:20006 1234567890123 1"});
        // ASSERT leaves the test on a wrong count, as the next line would otherwise index a vector
        // that may be empty.
        ASSERT_EQ(callback->threads.size(), 1u);
        EXPECT_EQ(callback->threads[0], ioId.load());
    }
    std::vector<std::string> log = takeLog();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "[W] fail to request sche as retCode:7 message:no capacity\n"),
        log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "[I] onMultiChannelScheResult retCode:0 netId:1234567890123 isMobile:1\n"),
              log.end());

    // A callback that is gone by the time the task runs is not called; a
    // checker that is gone is not reached at all.
    callback.reset();
    adapter->deliver(ok);
    checker.reset();
    adapter->deliver(ok);
    EXPECT_FALSE(adapter->query(1, 2));
    io.Stop();
}

TEST_F(CheckerTest, AdapterQueriesGoToTheMobileListener) {
    std::shared_ptr<AnsweringAdapter> adapter;
    auto checker =
        std::make_shared<MultiChannelChecker>(inlinePoster, [&](std::weak_ptr<IMobileAdapterListener> l) {
            adapter = std::make_shared<AnsweringAdapter>(std::move(l));
            return adapter;
        });
    EXPECT_FALSE(adapter->query(3, 4)) << "no mobile listener";
    auto listener = std::make_shared<FakeMobileListener>();
    checker->setMobileListener(listener);
    // The fake answers queries with true, so the change from false shows that the call now goes
    // through to it.
    EXPECT_TRUE(adapter->query(3, 4));
    EXPECT_EQ(listener->calls, std::vector<std::string>{"query 3 4"});

    checker->setFlag(true);
    EXPECT_TRUE(adapter->flag());
    checker->setFlag(false);
    EXPECT_FALSE(adapter->flag());
}

// Death tests run first in their binary; the child re-runs this binary
// (threadsafe style), since the network threads are running.
using CheckerDeathTest = CheckerTest;

// The checks ask the user's listener and the platform adapter, which expect
// the logic thread; a check from anywhere else stops a debug build.
TEST_F(CheckerDeathTest, CheckOffTheLogicThreadStopsADebugBuild) {
#if !BRISEL_DCHECK_IS_ON
    // GTEST_SKIP returns from the test, so the death statements are not run where check would
    // simply carry on.
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe child goes through this test from its start and dies with a checker and
    // listener of its own, so this process's listener stays untouched.
    auto checker = std::make_shared<MultiChannelChecker>(inlinePoster);
    auto listener = std::make_shared<FakeMobileListener>();
    checker->setMobileListener(listener);
    // The pattern is a regular expression, hence the escaped parentheses and dots. It ends before
    // the name of the calling thread.
    EXPECT_DEATH(checker->check(true),
                 "MultiChannelChecker::check\\(bool\\): must run on morva\\.net\\.logic, called on ");
    EXPECT_DEATH(
        checker->checkUseDoubleWifi(),
        "MultiChannelChecker::checkUseDoubleWifi\\(\\): must run on morva\\.net\\.logic, called on ");
    // Nothing of a refused check reached the listener here.
    EXPECT_TRUE(listener->calls.empty());
}

}  // namespace
}  // namespace brisel
