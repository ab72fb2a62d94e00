#include "brisel-sdk/session/session_stat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brisel {
namespace {

SessionStat zeroStat() {
    SessionStat s;
    std::memset(&s, 0, sizeof(s));
    return s;
}

// Each print measures the delivery figures since the previous one.
TEST(SessionStatTest, PeriodFiguresAreMeasuredSincePreviousPrint) {
    struct Step {
        int64_t elapsed;  // msDeliverElapsed at the print
        uint64_t above50, above100, above200;
        int32_t keyGroups, droppableGroups;
        int64_t wantPeriod;
        float want50, want100, want200;
        int32_t wantFps;
    };
    const Step steps[] = {
        // Nothing delivered yet: period 0 keeps the shares and fps at 0.
        {0, 0, 0, 0, 0, 0, 0, 0.f, 0.f, 0.f, 0},
        // 2000 ms of delivery, 120 groups, 200 ms spent in intervals above 50.
        {2000, 200, 100, 40, 100, 20, 2000, 10.f, 5.f, 2.f, 60},
        // No delivery time since: the previous figures stay.
        {2000, 200, 100, 40, 100, 20, 0, 10.f, 5.f, 2.f, 60},
        // 1000 ms more, 30 groups, no long interval.
        {3000, 200, 100, 40, 120, 30, 1000, 0.f, 0.f, 0.f, 30},
    };
    SessionStat s = zeroStat();
    s.runMode = 1;
    for (const Step& step : steps) {
        s.msDeliverElapsed = step.elapsed;
        s.msIntervalsAbove50 = step.above50;
        s.msIntervalsAbove100 = step.above100;
        s.msIntervalsAbove200 = step.above200;
        s.keyGroupsDelivered = step.keyGroups;
        s.droppableGroupsDelivered = step.droppableGroups;
        sessionStatUpdatePeriod(&s, 0);
        SCOPED_TRACE(step.elapsed);
        EXPECT_EQ(step.wantPeriod, s.msPeriod);
        EXPECT_FLOAT_EQ(step.want50, s.pctShutter50);
        EXPECT_FLOAT_EQ(step.want100, s.pctShutter100);
        EXPECT_FLOAT_EQ(step.want200, s.pctShutter200);
        EXPECT_EQ(step.wantFps, s.fps);
        EXPECT_EQ(step.keyGroups + step.droppableGroups, s.prevGroupsDelivered);
        EXPECT_EQ(step.elapsed, s.prevDeliverElapsed);
    }
}

TEST(SessionStatTest, RunModeAndElapsedTime) {
    struct Case {
        int runMode;
        int64_t runModeOne, runModeOther, now;
        int wantRunMode;
        int64_t wantElapsed;
    };
    const Case cases[] = {
        {1, 1000, 0, 61000, 1, 60000},     // running: since open
        {0, 0, 1000, 16000, 0, 15000},     // idle exactly 15000 ms: stays 0
        {0, 0, 1000, 16001, 2, 15001},     // idle longer: becomes 2
        {2, 0, 1000, 2000, 2, 1000},       // already 2
        {3, 500, 1000, 100000, 3, 99000},  // any other value is left alone
    };
    for (const Case& c : cases) {
        SessionStat s = zeroStat();
        s.runMode = c.runMode;
        s.msRunModeOne = c.runModeOne;
        s.msRunModeOther = c.runModeOther;
        const int64_t elapsed = sessionStatUpdatePeriod(&s, c.now);
        SCOPED_TRACE(c.now);
        EXPECT_EQ(c.wantRunMode, s.runMode);
        EXPECT_EQ(c.wantElapsed, elapsed);
    }
}

}  // namespace
}  // namespace brisel
