#include "gamelink/base/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

// The checker itself is platform's (platform/threads/run_on_test.cpp tests
// its binding); what is the client core's own is the check's macro.
namespace cg::client {
namespace {

#if BRISEL_DCHECK_IS_ON
TEST(ThreadCheckerDeathTest, ACallOnAnotherThreadStopsTheProcessNamingTheChecker) {
    ThreadChecker owner;
    EXPECT_DEATH(std::thread([&] { GAMELINK_DCHECK_RUN_ON(owner); }).join(),
                 "must run on the thread of owner");
}
#endif

TEST(ThreadChecker, TheBoundThreadPassesTheCheck) {
    ThreadChecker owner;
    GAMELINK_DCHECK_RUN_ON(owner);
    EXPECT_TRUE(owner.runsOnBoundThread());
}

}  // namespace
}  // namespace cg::client
