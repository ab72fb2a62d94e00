#pragma once

#include <cstdint>

namespace Lite {

// The clock every loop, pump and timer of the transport reads: microseconds on
// the transport clock (brisel::nowMicros). Tests may replace it process-wide
// with a clock they step by hand; null restores the transport clock.
using NowFunction = int64_t (*)();

int64_t nowMicros();
void setNowFunctionForTesting(NowFunction now);

// now + delay, held at INT64_MAX instead of overflowing, so that a delay of
// "forever" stays forever. delay <= 0 is returned as now.
int64_t deadlineAfter(int64_t now, int64_t delayMicros);

}  // namespace Lite
