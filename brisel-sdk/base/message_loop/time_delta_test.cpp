/*
 * Checks each TimeDelta conversion against a table of finite intervals, then checks the "forever"
 * value on its own. The table holds values on and just past a millisecond boundary, a negative one
 * and one that is non-zero in every unit.
 */
#include "brisel-sdk/base/message_loop/time_delta.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace Lite {
namespace {

TEST(TimeDeltaTest, ConversionsTruncateAndForeverSaturates) {
    struct Case {
        TimeDelta delta;
        int days, hours, minutes;
        int64_t seconds, millis, millisUp;
        double secondsF, millisF;
    };
    // 90061001001 us is one day, hour, minute, second, millisecond and microsecond together, hence
    // 24 + 1 = 25 hours and 25 * 60 + 1 = 1501 minutes. For -1500 us, truncation gives -1 ms, and
    // rounding up gives (-1500 + 999) / 1000 = 0.
    const Case cases[] = {
        {TimeDelta::FromMicroseconds(0), 0, 0, 0, 0, 0, 0, 0.0, 0.0},
        {TimeDelta::FromMicroseconds(1), 0, 0, 0, 0, 0, 1, 0.000001, 0.001},
        {TimeDelta::FromMicroseconds(1000), 0, 0, 0, 0, 1, 1, 0.001, 1.0},
        {TimeDelta::FromMicroseconds(1001), 0, 0, 0, 0, 1, 2, 0.001001, 1.001},
        {TimeDelta::FromMicroseconds(90061001001LL), 1, 25, 1501, 90061, 90061001, 90061002, 90061.001001,
         90061001.001},
        {TimeDelta::FromMicroseconds(-1500), 0, 0, 0, 0, -1, 0, -0.0015, -1.5},
        {TimeDelta::FromMilliseconds(2500), 0, 0, 0, 2, 2500, 2500, 2.5, 2500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delta.ToInternalValue());
        EXPECT_EQ(c.delta.ToDays(), c.days);
        EXPECT_EQ(c.delta.ToHours(), c.hours);
        EXPECT_EQ(c.delta.ToMinutes(), c.minutes);
        EXPECT_EQ(c.delta.ToSeconds(), c.seconds);
        EXPECT_EQ(c.delta.ToMilliseconds(), c.millis);
        EXPECT_EQ(c.delta.ToMillisecondsRoundedUp(), c.millisUp);
        // Compares within a few units in the last place, since fractions such as 0.001001 have no
        // exact binary form.
        EXPECT_DOUBLE_EQ(c.delta.ToSecondsF(), c.secondsF);
        EXPECT_DOUBLE_EQ(c.delta.ToMillisecondsF(), c.millisF);
    }

    // Plain division would turn this value into a finite count, such as 106751991 days, so the
    // maximum shows that the special case was taken.
    const TimeDelta forever = TimeDelta::Max();
    EXPECT_EQ(forever.ToInternalValue(), INT64_MAX);
    EXPECT_EQ(forever.ToDays(), INT_MAX);
    EXPECT_EQ(forever.ToHours(), INT_MAX);
    EXPECT_EQ(forever.ToMinutes(), INT_MAX);
    EXPECT_EQ(forever.ToSeconds(), INT64_MAX);
    EXPECT_EQ(forever.ToMilliseconds(), INT64_MAX);
    EXPECT_EQ(forever.ToMillisecondsRoundedUp(), INT64_MAX);
    EXPECT_TRUE(std::isinf(forever.ToSecondsF()));
    EXPECT_TRUE(std::isinf(forever.ToMillisecondsF()));
}

}  // namespace
}  // namespace Lite
