/*
 * Drives the checker with made-up times to pin the strict limit, then once with the real clock.
 */
#include "brisel-sdk/common/interval_checker.h"

#include <gtest/gtest.h>

namespace {

TEST(IntervalChecker, TrueOnFirstCallThenOnlyAfterMoreThanTheInterval) {
    brisel::IntervalChecker checker;
    EXPECT_EQ(checker.interval(), 10000);
    const int64_t t0 = 1700000000000;
    struct Step {
        int64_t atMs;
        bool want;
    } steps[] = {
        {t0, true},         {t0 + 1, false},     {t0 + 9999, false}, {t0 + 10000, false},
        {t0 + 10001, true}, {t0 + 15000, false}, {t0 + 30000, true},
    };
    // t0 + 15000 is only 4999 past the true at t0 + 10001, so it is refused; t0 + 30000 is 19999
    // past it.
    for (const Step& s : steps) EXPECT_EQ(checker.check(s.atMs), s.want) << s.atMs - t0;
}

TEST(IntervalChecker, ReadsTheTransportClockByDefault) {
    brisel::IntervalChecker checker(60000);
    EXPECT_TRUE(checker.check());
    EXPECT_FALSE(checker.check());
}

}  // namespace
