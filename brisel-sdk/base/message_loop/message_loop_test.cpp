/*
 * Checks the loop's task order, delays, nesting, destruction and wake-ups, with nearly every test
 * repeated for both pumps. The first group runs the loop on the test thread under a fake clock
 * that tasks move themselves, so the order of execution is exact. The second group runs the loop
 * on its own thread with the real clock, to show that a post reaches a pump that is already
 * blocked. A loop must be made, run and quit on one thread, which is why the threaded tests hand
 * out its pointer through a promise and stop it with a posted task.
 */
#include "brisel-sdk/base/message_loop/message_loop.h"

#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/base/message_loop/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Lite {
namespace {

// Any value other than kTypeLibevent selects the default pump; 0 stands for those.
constexpr int kPumpTypes[] = {0, MessageLoop::kTypeLibevent};

std::atomic<int64_t> g_fakeNow{0};
int64_t fakeNow() { return g_fakeNow.load(); }

// Loops in these tests run on the test thread under a clock that only moves
// when the test moves it, so run times are exact.
class MessageLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeNow = 1000000;
        setNowFunctionForTesting(&fakeNow);
    }
    void TearDown() override { setNowFunctionForTesting(nullptr); }
};

TEST_F(MessageLoopTest, ImmediateTasksRunInPostOrder) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        MessageLoop loop(type);
        EXPECT_EQ(MessageLoop::current(), &loop);
        std::vector<int> order;
        for (int i = 0; i < 30; ++i) {
            // A delay of 0 or less makes an immediate task.
            const int64_t delay = i % 3 == 0 ? 0 : (i % 3 == 1 ? -5 : INT64_MIN);
            // Odd numbers take the delayed call: 1 with -5, 3 with 0, 5 with INT64_MIN. They must
            // still fall in line with the even ones posted directly.
            if (i % 2) {
                EXPECT_TRUE(loop.PostDelayedTask([&order, i] { order.push_back(i); }, delay));
            } else {
                EXPECT_TRUE(loop.PostTask([&order, i] { order.push_back(i); }));
            }
        }
        // QuitWhenIdle only marks the run, which ends when no work is left.
        loop.PostTask([&loop] { loop.QuitWhenIdle(); });
        loop.Run();
        ASSERT_EQ(order.size(), 30u);
        for (int i = 0; i < 30; ++i) EXPECT_EQ(order[i], i);
    }
}

TEST_F(MessageLoopTest, DelayedTasksRunByTimeThenPostOrderAcrossSequenceWrap) {
    struct Post {
        const char* name;
        int64_t delayMicros;
    };
    struct Case {
        const char* label;
        int32_t firstSequence;
        std::vector<Post> posts;
        std::string expected;
    };
    // In "mixed across wrap" task a gets INT32_MAX and the later ones get numbers from after the
    // wrap. b and d are due at 100, e at 200, a and c at 300, which gives "bdeac"; c must follow a
    // although its counter has wrapped. In the last row the clock plus INT64_MAX would overflow,
    // so the run time has to stop at the maximum.
    const Case cases[] = {
        {"equal times", 0, {{"a", 500}, {"b", 500}, {"c", 500}}, "abc"},
        {"equal times across wrap", INT32_MAX - 1, {{"a", 500}, {"b", 500}, {"c", 500}, {"d", 500}}, "abcd"},
        {"shorter later delay first", 0, {{"a", 1000}, {"b", 200}}, "ba"},
        {"mixed across wrap",
         INT32_MAX,
         {{"a", 300}, {"b", 100}, {"c", 300}, {"d", 100}, {"e", 200}},
         "bdeac"},
        {"forever saturates, runs last", INT32_MAX, {{"a", INT64_MAX}, {"b", 100}}, "ba"},
    };
    for (int type : kPumpTypes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + " type " + std::to_string(type));
            // The previous case left the clock at INT64_MAX.
            g_fakeNow = 1000000;
            MessageLoop loop(type);
            loop.incomingQueue()->setNextSequenceNumberForTesting(c.firstSequence);
            std::string order;
            for (const Post& p : c.posts) {
                const std::string name = p.name;
                loop.PostDelayedTask([&order, name] { order += name; }, p.delayMicros);
            }
            // Everything becomes due at once; only the heap order decides.
            loop.PostTask([&loop] {
                // This task was posted last, so DoWork has already moved the delayed tasks to the
                // heap. INT64_MAX makes even the saturated one due, and the run does not become
                // idle until they have all run.
                g_fakeNow = INT64_MAX;
                loop.QuitWhenIdle();
            });
            loop.Run();
            EXPECT_EQ(order, c.expected);
        }
    }
}

TEST_F(MessageLoopTest, DelayedTaskWaitsForItsTime) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        g_fakeNow = 1000000;
        MessageLoop loop(type);
        std::vector<std::string> order;
        loop.PostDelayedTask([&] { order.push_back("delayed"); }, 1000);
        // Steps the clock in small increments from tasks; the delayed task
        // must not run before the clock reaches its time.
        std::function<void()> tick = [&] {
            order.push_back("tick@" + std::to_string(g_fakeNow.load() - 1000000));
            if (g_fakeNow.load() - 1000000 < 1500) {
                // The clock moves after the entry is recorded. tick@500 sets it to 1000, which
                // makes the delayed task due, and the pump serves delayed work before it runs the
                // next tick; hence "delayed" stands ahead of "tick@1000".
                g_fakeNow += 500;
                loop.PostTask(tick);
            } else {
                loop.QuitWhenIdle();
            }
        };
        loop.PostTask(tick);
        loop.Run();
        // Not due at 500; due as soon as the clock reads 1000.
        const std::vector<std::string> expected = {"tick@0", "tick@500", "delayed", "tick@1000", "tick@1500"};
        EXPECT_EQ(order, expected);
    }
}

// A task that runs a nested loop: inside it only nestable tasks run; a
// non-nestable one waits until the outer run is idle.
TEST_F(MessageLoopTest, NestedRunDefersNonNestableTasks) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        g_fakeNow = 1000000;
        MessageLoop loop(type);
        std::vector<std::string> order;
        loop.PostTask([&] {
            order.push_back("outer begin");
            // Posted first but met at depth 2, so DoWork puts it in the deferred queue and goes on
            // to the nestable task.
            loop.PostNonNestableTask([&] { order.push_back("non-nestable"); });
            loop.PostNonNestableDelayedTask([&] { order.push_back("non-nestable delayed"); }, 10);
            loop.PostTask([&] { order.push_back("nestable"); });
            loop.PostDelayedTask([&] { order.push_back("nestable delayed"); }, 10);
            loop.PostTask([&] {
                g_fakeNow += 100;  // both delayed tasks are due now
                // Marks the nested run only, as it is the innermost one. The outer run needs its
                // own quit, posted below.
                loop.QuitWhenIdle();
            });
            // Once the clock has moved, the non-nestable delayed task leaves the heap first, since
            // it was posted first, and is deferred; the nestable one behind it then runs before
            // this call returns.
            loop.Run();
            order.push_back("outer end");
            loop.PostTask([&] { order.push_back("after"); });
            loop.PostTask([&] { loop.QuitWhenIdle(); });
        });
        loop.Run();
        // "after" overtakes the deferred tasks because only DoIdleWork runs those, when no
        // immediate work is left. They keep the order in which they were deferred, and the outer
        // quit waits for both.
        const std::vector<std::string> expected = {"outer begin",         "nestable", "nestable delayed",
                                                   "outer end",           "after",    "non-nestable",
                                                   "non-nestable delayed"};
        EXPECT_EQ(order, expected);
    }
}

TEST_F(MessageLoopTest, DestructionDropsPendingTasksAndLaterPostsFail) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        auto captured = std::make_shared<int>(7);
        std::weak_ptr<int> watch = captured;
        bool ran = false;
        std::shared_ptr<IncomingTaskQueue> queue;
        {
            MessageLoop loop(type);
            // Shared ownership keeps the queue alive after the loop, so the late post below meets
            // a detached queue.
            queue = loop.incomingQueue();
            loop.PostDelayedTask([c = captured, &ran] { ran = true; }, 1000000);
            loop.PostNonNestableTask([c = captured, &ran] { ran = true; });
            loop.PostTask([c = captured, &ran] { ran = true; });
            // From here the three closures are the only owners, so watch expires only if the loop
            // destroys every one of them. The loop never ran, so they are all still in the
            // incoming queue.
            captured.reset();
        }
        EXPECT_FALSE(ran);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(MessageLoop::current(), nullptr);

        auto late = std::make_shared<int>(8);
        std::weak_ptr<int> lateWatch = late;
        // The closure is the sole owner of late, so an expired lateWatch proves that the refused
        // task was destroyed and not kept.
        EXPECT_FALSE(queue->AddTask([l = std::move(late), &ran] { ran = true; }, 0, true));
        EXPECT_TRUE(lateWatch.expired());
        EXPECT_FALSE(ran);
    }
}

// Real clock from here on: a loop on its own thread, blocked in its pump.
class MessageLoopThreadTest : public ::testing::Test {};

TEST_F(MessageLoopThreadTest, ShorterLaterDelayWakesEarlier) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        std::promise<MessageLoop*> made;
        std::promise<void> shortRan;
        std::atomic<bool> longRan{false};
        std::thread th([&] {
            MessageLoop loop(type);
            // Handed out before Run starts. Posts made in between wait in the incoming queue, and
            // the pointer stays valid until the quit task posted at the end has run.
            made.set_value(&loop);
            loop.Run();
        });
        MessageLoop* loop = made.get_future().get();
        loop->PostDelayedTask([&] { longRan = true; }, 60LL * 1000 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it sleep towards the long deadline
        const auto start = std::chrono::steady_clock::now();
        // This task becomes the top of the heap, so the loop has to replace the pump's 60 s
        // wake-up with one 20 ms away.
        loop->PostDelayedTask([&] { shortRan.set_value(); }, 20 * 1000);
        // Generous bound: the point is that it does not wait for the 60 s task.
        EXPECT_EQ(shortRan.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // One millisecond of slack below the 20 ms delay.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
        EXPECT_FALSE(longRan.load());
        // QuitNow must be called on the loop's own thread, so it is posted. The 60 s task is still
        // pending then and is destroyed with the loop, before join returns.
        loop->PostTask([loop] { loop->QuitNow(); });
        th.join();
    }
}

TEST_F(MessageLoopThreadTest, PostFromAnotherThreadWakesBlockedLoop) {
    for (int type : kPumpTypes) {
        SCOPED_TRACE(type);
        std::promise<MessageLoop*> made;
        std::thread th([&] {
            MessageLoop loop(type);
            made.set_value(&loop);
            loop.Run();
        });
        MessageLoop* loop = made.get_future().get();
        // Each round lets the loop block afresh, so the wake-up is tried from the blocked state
        // repeatedly and not just once.
        for (int round = 0; round < 20; ++round) {
            // Give the loop time to block with nothing to do, then post.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::promise<std::thread::id> ran;
            ASSERT_TRUE(loop->PostTask([&ran] { ran.set_value(std::this_thread::get_id()); }));
            auto f = ran.get_future();
            // The bounded wait turns a lost wake-up into a failure with its round number instead
            // of a hang.
            ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
            EXPECT_EQ(f.get(), th.get_id());
        }
        loop->PostTask([loop] { loop->QuitNow(); });
        th.join();
    }
}

TEST_F(MessageLoopThreadTest, OnlyTheLibeventLoopExposesItsPump) {
    MessageLoop io(MessageLoop::kTypeLibevent);
    ASSERT_NE(io.libeventPump(), nullptr);
    EXPECT_NE(io.libeventPump()->eventBase(), nullptr);
    // Both accessors must give the same object, compared here through the base class.
    EXPECT_EQ(static_cast<MessagePump*>(io.libeventPump()), io.pump());
    // A second loop on this thread takes over the current-loop slot; that does no harm here, as
    // neither loop is run.
    MessageLoop plain(2);
    EXPECT_EQ(plain.libeventPump(), nullptr);
    EXPECT_NE(plain.pump(), nullptr);
}

}  // namespace
}  // namespace Lite
