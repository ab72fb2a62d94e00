/*
 * Supplies the loop clock through a replaceable function pointer and computes deadlines that
 * saturate.
 */
#include "brisel-sdk/base/message_loop/time_source.h"

#include "brisel-sdk/common/clock.h"

#include <atomic>

namespace Lite {

namespace {
std::atomic<NowFunction> g_now{nullptr};
}  // namespace

int64_t nowMicros() {
    // Loaded once, so the null test and the call use the same pointer even if it is replaced in
    // between.
    NowFunction now = g_now.load(std::memory_order_acquire);
    return now ? now() : brisel::nowMicros();
}

void setNowFunctionForTesting(NowFunction now) { g_now.store(now, std::memory_order_release); }

int64_t deadlineAfter(int64_t now, int64_t delayMicros) {
    if (delayMicros <= 0) return now;
    // The limit is compared by subtraction because the sum itself could overflow; with now at or
    // below zero it cannot.
    if (now > 0 && delayMicros > INT64_MAX - now) return INT64_MAX;
    return now + delayMicros;
}

}  // namespace Lite
