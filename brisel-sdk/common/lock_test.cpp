/*
 * Checks that the lock re-enters and excludes, and that the transport clock follows wall time.
 */
#include "brisel-sdk/common/lock.h"
#include "brisel-sdk/common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

TEST(Lock, OwnerMayReenterAndOthersAreExcluded) {
    brisel::Lock lock;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<brisel::Lock> outer(lock);
            // A lock without re-entry would hang here, since this thread already holds it through
            // outer.
            std::lock_guard<brisel::Lock> inner(lock);
            // A plain long, so updates lost between the two threads would leave the total below 2
            // * 20000.
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Clock, TransportTimeIsWallClockAndNeverGoesBack) {
    int64_t a = brisel::nowMicros();
    int64_t b = brisel::nowMicros();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 1600000000LL * 1000000) << "microseconds since 1970";
    int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    EXPECT_LT(std::llabs(wall - b), 60LL * 1000000);
}

}  // namespace
