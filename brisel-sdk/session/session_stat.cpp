/*
 * Turns running totals into figures for the time since the last call, by subtracting the snapshots
 * kept in the record and then replacing them. The same record must therefore be passed each time,
 * and a second call with no delivery in between sees a period of 0.
 */
#include "brisel-sdk/session/session_stat.h"

namespace brisel {

namespace {
constexpr int64_t kRunModeIdleMs = 15000;  // run mode 0 longer than this becomes 2
}

int64_t sessionStatUpdatePeriod(SessionStat* stat, int64_t nowMs) {
    const int64_t period = stat->msDeliverElapsed - stat->prevDeliverElapsed;
    stat->msPeriod = period;

    const uint64_t d1 = stat->msIntervalsAbove50 - stat->prevIntervalsAbove50;
    const uint64_t d2 = stat->msIntervalsAbove100 - stat->prevIntervalsAbove100;
    const uint64_t d3 = stat->msIntervalsAbove200 - stat->prevIntervalsAbove200;
    stat->prevIntervalsAbove50 = stat->msIntervalsAbove50;
    stat->prevIntervalsAbove100 = stat->msIntervalsAbove100;
    stat->prevIntervalsAbove200 = stat->msIntervalsAbove200;
    stat->prevDeliverElapsed = stat->msDeliverElapsed;

    // 32-bit sums and products wrap as the counters they come from do.
    const int32_t groups = static_cast<int32_t>(static_cast<uint32_t>(stat->keyGroupsDelivered) +
                                                static_cast<uint32_t>(stat->droppableGroupsDelivered));
    // Subtracting as unsigned keeps the difference right across a wrap: from 2147483647 to
    // -2147483648 it gives 1.
    const int32_t deltaGroups = static_cast<int32_t>(static_cast<uint32_t>(groups) -
                                                     static_cast<uint32_t>(stat->prevGroupsDelivered));
    stat->prevGroupsDelivered = groups;

    // Also keeps the divisions below from dividing by zero. With a period of 2000 ms, 300 ms of
    // long intervals give 15 percent, and 50 groups give 50 * 1000 / 2000 = 25 fps.
    if (period > 0) {
        stat->pctShutter50 = static_cast<float>(static_cast<int64_t>(d1 * 100)) / static_cast<float>(period);
        stat->pctShutter100 = static_cast<float>(static_cast<int64_t>(d2 * 100)) / static_cast<float>(period);
        stat->pctShutter200 = static_cast<float>(static_cast<int64_t>(d3 * 100)) / static_cast<float>(period);
        const int32_t scaled = static_cast<int32_t>(static_cast<uint32_t>(deltaGroups) * 1000u);
        stat->fps = static_cast<int32_t>(static_cast<int64_t>(scaled) / period);
    }

    if (stat->runMode == 1) return nowMs - stat->msRunModeOne;
    const int64_t elapsed = nowMs - stat->msRunModeOther;
    // At exactly 15000 ms the mode stays 0, at 15001 it becomes 2. msRunModeOther is left alone,
    // so the returned time keeps counting from the same start.
    if (stat->runMode == 0 && elapsed > kRunModeIdleMs) stat->runMode = 2;
    return elapsed;
}

}  // namespace brisel
