#include "gamelink/base/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace cg::client {
namespace {

bool askFromAnotherThread(ThreadChecker& checker) {
    bool result = false;
    std::thread([&] { result = checker.runsOnBoundThread(); }).join();
    return result;
}

TEST(ThreadChecker, BoundToTheConstructingThreadUntilDetached) {
    ThreadChecker checker;
    EXPECT_TRUE(checker.runsOnBoundThread());
    EXPECT_FALSE(askFromAnotherThread(checker));
    EXPECT_TRUE(checker.runsOnBoundThread()) << "a refused thread does not take the binding";

    checker.detach();
    EXPECT_TRUE(askFromAnotherThread(checker)) << "the first thread after detach binds";
    EXPECT_FALSE(checker.runsOnBoundThread());
}

TEST(ThreadChecker, BindOnFirstUseTakesTheFirstThreadThatAsks) {
    ThreadChecker checker{ThreadChecker::kBindOnFirstUse};
    EXPECT_TRUE(askFromAnotherThread(checker));
    EXPECT_FALSE(checker.runsOnBoundThread());
}

#if BRISEL_DCHECK_IS_ON
TEST(ThreadCheckerDeathTest, ACallOnAnotherThreadStopsTheProcessNamingTheChecker) {
    ThreadChecker owner;
    EXPECT_DEATH(std::thread([&] { GAMELINK_DCHECK_RUN_ON(owner); }).join(),
                 "must run on the thread of owner");
}
#endif

}  // namespace
}  // namespace cg::client
