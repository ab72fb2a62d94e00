#include "gamelink/util/sleep.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

constexpr int64_t kMaxNs = INT64_MAX / 2;  // leaves room for now() + duration

void sleepFor(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return;
    // sleep_until on the steady clock resumes after an interrupted sleep.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
}

}  // namespace

extern "C" {

// Durations beyond what the clock can add (about 292 years) are cut to that.
void sleep_ms(int64_t ms) {
    if (ms > 0) sleepFor(std::chrono::nanoseconds(ms > kMaxNs / 1000000 ? kMaxNs : ms * 1000000));
}
void sleep_us(int64_t us) {
    if (us > 0) sleepFor(std::chrono::nanoseconds(us > kMaxNs / 1000 ? kMaxNs : us * 1000));
}
void sleep_ns(int64_t ns) { sleepFor(std::chrono::nanoseconds(ns > kMaxNs ? kMaxNs : ns)); }

}  // extern "C"
