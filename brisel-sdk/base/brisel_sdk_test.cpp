#include "brisel-sdk/base/brisel_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "brisel-sdk/base/net_thread.h"

namespace brisel {
namespace {

TEST(BriselSdkTest, StartAndStopAreRefusedWhenRepeated) {
    EXPECT_EQ(bufferPool(), nullptr);
    EXPECT_EQ(timerPool(), nullptr);
    EXPECT_FALSE(NetThread::PostTask(NetThread::IO, [] {}));

    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(initSdk(), 0);
        EXPECT_EQ(initSdk(), kSdkAlreadyStarted);
        EXPECT_EQ(kSdkAlreadyStarted, -403);

        // Pools are filled and the threads run.
        auto buffers = bufferPool();
        ASSERT_NE(buffers, nullptr);
        ASSERT_NE(timerPool(), nullptr);
        auto buffer = buffers->get(3000);
        EXPECT_EQ(buffer->capacity(), 1500);  // a reserved spare, not a new one
        std::shared_ptr<BriselTimer> timer = timerPool()->get();
        ASSERT_NE(timer, nullptr);
        EXPECT_NO_THROW(timer->arm(3600LL * 1000 * 1000));  // pooled timers have a shared owner
        for (NetThread::ID id : {NetThread::IO, NetThread::CALLBACK, NetThread::LOGIC}) {
            std::promise<void> ran;
            ASSERT_TRUE(NetThread::PostTask(id, [&ran] { ran.set_value(); }));
            ran.get_future().get();
        }

        // A delayed task still pending at clean-up never runs.
        std::atomic<bool> delayedRan{false};
        ASSERT_TRUE(NetThread::PostDelayedTask(
            NetThread::IO, [&] { delayedRan = true; }, 3600LL * 1000 * 1000));

        EXPECT_EQ(cleanupSdk(), 0);
        EXPECT_EQ(cleanupSdk(), kSdkNotStarted);
        EXPECT_EQ(kSdkNotStarted, -402);
        EXPECT_FALSE(delayedRan.load());
        EXPECT_EQ(bufferPool(), nullptr);
        EXPECT_EQ(timerPool(), nullptr);
        EXPECT_FALSE(NetThread::PostTask(NetThread::IO, [] {}));
        // What was taken from the pools, and the pool a session kept, stay usable.
        EXPECT_TRUE(buffer->isValid());
        buffers->put(buffer);
        EXPECT_EQ(buffers->get(10), buffer);
    }
}

}  // namespace
}  // namespace brisel
