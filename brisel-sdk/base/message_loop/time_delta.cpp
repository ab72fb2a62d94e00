/*
 * Converts a microsecond interval to coarser units by division, testing for the "forever" value
 * first in each conversion. Integer division truncates toward zero, so 1999 us is 1 ms and -1500
 * us is -1 ms.
 */
#include "brisel-sdk/base/message_loop/time_delta.h"

#include <climits>
#include <limits>

namespace Lite {

namespace {
// The factors are 64-bit because a day is 86400000000 microseconds, which does not fit in 32 bits.
constexpr int64_t kMicrosPerMilli = 1000;
constexpr int64_t kMicrosPerSecond = 1000 * kMicrosPerMilli;
constexpr int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr int64_t kMicrosPerDay = 24 * kMicrosPerHour;
}  // namespace

int TimeDelta::ToDays() const { return isMax() ? INT_MAX : static_cast<int>(m_delta / kMicrosPerDay); }

int TimeDelta::ToHours() const { return isMax() ? INT_MAX : static_cast<int>(m_delta / kMicrosPerHour); }

int TimeDelta::ToMinutes() const { return isMax() ? INT_MAX : static_cast<int>(m_delta / kMicrosPerMinute); }

int64_t TimeDelta::ToSeconds() const { return isMax() ? INT64_MAX : m_delta / kMicrosPerSecond; }

int64_t TimeDelta::ToMilliseconds() const { return isMax() ? INT64_MAX : m_delta / kMicrosPerMilli; }

int64_t TimeDelta::ToMillisecondsRoundedUp() const {
    // Adding 999 first lifts any started millisecond: 1001 becomes 2000 / 1000 = 2, while 1000
    // becomes 1999 / 1000 = 1.
    return isMax() ? INT64_MAX : (m_delta + kMicrosPerMilli - 1) / kMicrosPerMilli;
}

double TimeDelta::ToSecondsF() const {
    // The cast comes before the division to keep the fraction: 1500 us gives 0.0015 s.
    return isMax() ? std::numeric_limits<double>::infinity()
                   : static_cast<double>(m_delta) / kMicrosPerSecond;
}

double TimeDelta::ToMillisecondsF() const {
    return isMax() ? std::numeric_limits<double>::infinity() : static_cast<double>(m_delta) / kMicrosPerMilli;
}

}  // namespace Lite
