/*
 * Checks when a timer calls its delegate, running real network threads, mostly under a clock
 * stepped by hand. The main test is a table: each step moves the clock with advanceTo, acts on the
 * IO thread through runOnIo or compares the delegate's call count, and the captured log then shows
 * which check in onFire turned a stale task away. Clock and log are process-wide, so the fixture
 * installs them before the threads start and restores them after the threads stop.
 */
#include "brisel-sdk/base/brisel_timer.h"

#include "brisel-sdk/base/message_loop/time_source.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisel {
namespace {

std::atomic<int64_t> g_fakeNow{0};
int64_t fakeNow() { return g_fakeNow.load(); }

std::mutex g_logMutex;
std::vector<std::string> g_logLines;
// Called on whichever thread logs, hence the mutex around the shared lines.
int captureLog(int level, const char* line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(line);
    return 0;
}
std::string loggedText() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::string all;
    for (const auto& l : g_logLines) all += l;
    return all;
}

// The timer is held weakly: a strong pointer here would keep it alive in the row that releases its
// owner, and the expired() check there would fail.
struct CountingDelegate : BriselTimer::Delegate {
    std::atomic<int> calls{0};
    std::weak_ptr<BriselTimer> timer;
    int64_t rearmMicros = 0;  // > 0: periodic
    void onTimer() override {
        ++calls;
        if (rearmMicros > 0) {
            if (auto t = timer.lock()) t->arm(rearmMicros);
        }
    }
};

// Blocks until f has run, so f may capture the caller's locals by reference and the steps of a
// test keep their order. Calling it from the IO thread would wait forever for a task queued behind
// the caller.
void runOnIo(std::function<void()> f) {
    std::promise<void> done;
    ASSERT_TRUE(NetThread::PostTask(NetThread::IO, [&] {
        f();
        done.set_value();
    }));
    done.get_future().get();
}

// Timers fire on the IO thread under a clock the test steps by hand.
class BriselTimerTest : public ::testing::Test {
protected:
    static constexpr int64_t kBase = 1000LL * 1000 * 1000;

    void SetUp() override {
        g_fakeNow = kBase;
        Lite::setNowFunctionForTesting(&fakeNow);
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_logLines.clear();
        }
        m_savedLevel = logLevel();
        setLogLevel(kLogDebug);
        setLogCallback(&captureLog);
        NetThread::LaunchAll();
    }
    void TearDown() override {
        // Threads stop first, so no task reads the clock or logs while those hooks are being taken
        // away.
        NetThread::StopAll();
        setLogCallback(nullptr);
        setLogLevel(m_savedLevel);
        Lite::setNowFunctionForTesting(nullptr);
    }

    // Moves the clock to kBase + ms and waits until every task due by then
    // has run on the IO thread: the marker is due 1 us later, so the heap
    // runs it after them.
    void advanceTo(int64_t ms) {
        g_fakeNow = kBase + ms * 1000;
        std::promise<void> reached;
        ASSERT_TRUE(NetThread::PostDelayedTask(
            NetThread::IO, [&reached] { reached.set_value(); }, 1));
        // For ms = 150 the marker is due at kBase + 150001, so it cannot run until this line
        // brings the clock there.
        g_fakeNow = kBase + ms * 1000 + 1;
        ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

    int m_savedLevel = 0;
};

TEST_F(BriselTimerTest, FiringFollowsTheLatestArming) {
    enum Op { Arm, Cancel, ReleaseTimer, ReleaseDelegate, Expect };
    struct Step {
        int64_t atMs;
        Op op;
        int64_t value;  // Arm: delay in ms; Expect: delegate calls so far
    };
    struct Case {
        const char* name;
        int64_t periodMs;
        std::vector<Step> steps;
        const char* logged;  // a line the firing must have logged, or "" for none at all
    };
    // In the first row the deadline moves from 100 to 150, so the task due at 100 is too early. In
    // the second, the task at 50 fires and clears the deadline, and the one at 100 finds 0. In the
    // periodic row each re-arming counts from the stepped clock: firing at 25 sets 35, so the step
    // to 40 brings exactly one more call. A null log entry means the log is not checked.
    const Case cases[] = {
        {"re-armed later: fires once, at the second deadline",
         0,
         {{0, Arm, 100},
          {50, Arm, 100},
          {100, Expect, 0},
          {149, Expect, 0},
          {150, Expect, 1},
          {1000, Expect, 1}},
         "ignore do with fire as deadLine has bean fired before\n"},
        {"re-armed sooner: fires once, the first task finds no deadline",
         0,
         {{0, Arm, 100}, {0, Arm, 50}, {49, Expect, 0}, {50, Expect, 1}, {1000, Expect, 1}},
         "ignore do with fire as deadLine is_null\n"},
        {"armed then cancelled: never fires",
         0,
         {{0, Arm, 100}, {10, Cancel, 0}, {1000, Expect, 0}},
         "ignore do with fire as brisel_timer has been canceled\n"},
        {"cancelled then armed: fires after the new delay",
         0,
         {{0, Cancel, 0}, {0, Arm, 100}, {99, Expect, 0}, {100, Expect, 1}, {1000, Expect, 1}},
         nullptr},
        {"owner released while armed: nothing called, nothing logged",
         0,
         {{0, Arm, 100}, {10, ReleaseTimer, 0}, {1000, Expect, 0}},
         ""},
        {"delegate gone while armed: logged no-op",
         0,
         {{0, Arm, 100}, {10, ReleaseDelegate, 0}, {1000, Expect, 0}},
         "ignore do with OnAlarm as delegate has been destroyed\n"},
        {"periodic: re-armed from the delegate until cancelled",
         10,
         {{0, Arm, 10}, {10, Expect, 1}, {25, Expect, 2}, {40, Expect, 3}, {45, Cancel, 0}, {500, Expect, 3}},
         nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_fakeNow = kBase;
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_logLines.clear();
        }
        auto delegate = std::make_shared<CountingDelegate>();
        delegate->rearmMicros = c.periodMs * 1000;
        std::weak_ptr<CountingDelegate> delegateWatch = delegate;
        auto timer = std::make_shared<BriselTimer>(delegate, NetThread::IO);
        std::weak_ptr<BriselTimer> timerWatch = timer;
        delegate->timer = timer;
        // No step has this time, so a first step at 0 also goes through advanceTo.
        int64_t now = -1;
        for (const Step& s : c.steps) {
            if (s.atMs != now) {
                advanceTo(s.atMs);
                now = s.atMs;
            }
            switch (s.op) {
                case Arm:
                    // After advanceTo(0) the clock reads kBase + 1, so a 100 ms arming is due at
                    // kBase + 100001, the same microsecond as the marker of step 100. Equal times
                    // run in post order, so the timer still fires before the marker lets the test
                    // go on.
                    runOnIo([&] { timer->arm(s.value * 1000); });
                    break;
                case Cancel:
                    runOnIo([&] { timer->cancel(); });
                    break;
                case ReleaseTimer:
                    // Released on the IO thread, where a firing would hold its temporary strong
                    // reference. The two cannot overlap, so expired() gives a definite answer.
                    runOnIo([&] { timer.reset(); });
                    EXPECT_TRUE(timerWatch.expired());  // the pending task does not keep it
                    break;
                case ReleaseDelegate:
                    runOnIo([&] { delegate.reset(); });
                    EXPECT_TRUE(delegateWatch.expired());
                    break;
                case Expect:
                    // The counter dies with the delegate, so a released delegate counts as 0
                    // calls; the log line then shows that the firing did reach the delegate check.
                    EXPECT_EQ(delegateWatch.expired() ? 0 : delegateWatch.lock()->calls.load(), s.value)
                        << "at " << s.atMs << " ms";
                    break;
            }
        }
        if (c.logged && *c.logged) {
            EXPECT_NE(loggedText().find(c.logged), std::string::npos) << loggedText();
        } else if (c.logged) {
            EXPECT_EQ(loggedText(), "");
        }
        runOnIo([&] { timer.reset(); });
    }
}

TEST_F(BriselTimerTest, ArmingWithoutASharedOwnerThrows) {
    BriselTimer timer;
    // shared_from_this() throws after the deadline is stored but before a task is posted, so
    // nothing is left in the queue that refers to this stack object.
    EXPECT_THROW(timer.arm(1000), std::bad_weak_ptr);
}

TEST_F(BriselTimerTest, TimerWhoseThreadIsGoneStaysArmedAndNeverFires) {
    auto delegate = std::make_shared<CountingDelegate>();
    auto timer = std::make_shared<BriselTimer>(delegate, NetThread::LOGIC);
    NetThread::StopAll();
    // The timer now has a deadline but no queued task. Nothing repeats a refused post, so starting
    // the threads again does not bring the firing back.
    timer->arm(0);  // the post is refused
    NetThread::LaunchAll();
    advanceTo(1000);
    EXPECT_EQ(delegate->calls.load(), 0);
}

// Real clock, generous bounds: a timer fires on the IO thread after its delay.
TEST(BriselTimerRealClockTest, FiresOnTheIoThreadAfterItsDelay) {
    NetThread::LaunchAll();
    struct Delegate : BriselTimer::Delegate {
        std::promise<std::thread::id> fired;
        void onTimer() override { fired.set_value(std::this_thread::get_id()); }
    };
    auto delegate = std::make_shared<Delegate>();
    // A default-made timer belongs to the IO thread and has no delegate, so the delegate is set
    // before arm().
    auto timer = std::make_shared<BriselTimer>();
    timer->setDelegate(delegate);
    std::thread::id ioThread;
    std::chrono::steady_clock::time_point start;
    runOnIo([&] {
        ioThread = std::this_thread::get_id();
        // Taken before arm() on the same thread, so the measured span covers the whole delay.
        start = std::chrono::steady_clock::now();
        timer->arm(30 * 1000);
    });
    // The promise keeps its value, so this works even if the timer has already fired.
    auto fired = delegate->fired.get_future();
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // One millisecond of slack below the 30 ms delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_EQ(fired.get(), ioThread);
    NetThread::StopAll();
}

}  // namespace
}  // namespace brisel
