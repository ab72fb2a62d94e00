/*
 * Exercises a Thread through its whole life: refused posts before Start, running tasks, refused
 * posts after Stop, and a second Start. Tasks report back through promises or an atomic counter,
 * so the test thread waits for results instead of sleeping. Both cases cover the libevent loop as
 * well as the type 0 loop.
 */
#include "brisel-sdk/base/message_loop/thread.h"

#include "brisel-sdk/base/message_loop/message_loop.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace Lite {
namespace {

std::string systemThreadName() {
    char name[32] = {};
    // Reads the calling thread's name, so it has to run inside a posted task. The buffer is larger
    // than the 16 bytes Linux needs.
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(ThreadTest, RunsItsLoopUnderItsSystemNameUntilStopped) {
    struct Case {
        const char* name;
        int type;
        const char* systemName;  // Linux keeps 15 characters
    };
    // "morva.net.callback" has 18 characters and loses the last three; "morva.net.logic" has
    // exactly 15 and stays whole.
    const Case cases[] = {
        {"morva.net.io", MessageLoop::kTypeLibevent, "morva.net.io"},
        {"morva.net.callback", 2, "morva.net.callb"},
        {"morva.net.logic", 0, "morva.net.logic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Thread thread(c.name);
        EXPECT_FALSE(thread.PostTask([] {}));  // not started: no loop yet
        ASSERT_TRUE(thread.Start(c.type));
        EXPECT_FALSE(thread.Start(c.type));
        EXPECT_TRUE(thread.isRunning());
        EXPECT_NE(thread.threadId(), 0u);

        std::promise<std::string> name;
        std::promise<int> type;
        // Capturing the promises by reference works because the get() calls below block until the
        // task has set both.
        ASSERT_TRUE(thread.PostTask([&] {
            name.set_value(systemThreadName());
            type.set_value(MessageLoop::current()->type());
        }));
        EXPECT_EQ(name.get_future().get(), c.systemName);
        EXPECT_EQ(type.get_future().get(), c.type);

        thread.Stop();
        EXPECT_FALSE(thread.isRunning());
        EXPECT_EQ(thread.taskQueue(), nullptr);
        EXPECT_FALSE(thread.PostTask([] {}));
    }
}

TEST(ThreadTest, StopRunsPostedTasksAndDropsDelayedOnesNotYetDue) {
    for (int type : {0, MessageLoop::kTypeLibevent}) {
        SCOPED_TRACE(type);
        Thread thread("stop-test");
        ASSERT_TRUE(thread.Start(type));
        std::atomic<int> ran{0};
        bool delayedRan = false;
        auto captured = std::make_shared<int>(1);
        std::weak_ptr<int> watch = captured;
        // The pointer is moved into the closure, which then holds the only strong reference, so
        // watch expires exactly when the task is destroyed. The delay is one hour, far beyond the
        // length of the test.
        ASSERT_TRUE(thread.PostDelayedTask([c = std::move(captured), &delayedRan] { delayedRan = true; },
                                           3600LL * 1000 * 1000));
        // These are queued before Stop posts its quit task, so all 100 must have run when Stop
        // returns.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(thread.PostTask([&ran] { ++ran; }));

        // Kept by a poster across the stop: posting through it fails safely.
        std::shared_ptr<IncomingTaskQueue> queue = thread.taskQueue();
        thread.Stop();
        EXPECT_EQ(ran.load(), 100);
        EXPECT_FALSE(delayedRan);
        EXPECT_TRUE(watch.expired());
        // The queue object is still alive through this pointer, but its loop is gone, so the task
        // is refused and the count stays at 100.
        EXPECT_FALSE(queue->AddTask([&ran] { ++ran; }, 0, true));
        EXPECT_EQ(ran.load(), 100);

        // A stopped thread starts again with a new loop.
        ASSERT_TRUE(thread.Start(type));
        // Waiting on the promise proves that the new loop really runs tasks, not just that it
        // accepts them.
        std::promise<void> again;
        ASSERT_TRUE(thread.PostTask([&again] { again.set_value(); }));
        again.get_future().get();
    }
}

}  // namespace
}  // namespace Lite
