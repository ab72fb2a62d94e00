#include "brisel-sdk/common/clock.h"

#include <chrono>

namespace brisel {

namespace {

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t offsetNanos() {
    // Function-local so that logging from other static initialisers sees a
    // set offset.
    static const int64_t kOffset = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count() -
                                   steadyNanos();
    return kOffset;
}

// Fix the offset at load rather than at the first reading.
[[maybe_unused]] const int64_t kLoadOffset = offsetNanos();

}  // namespace

int64_t nowNanos() { return steadyNanos() + offsetNanos(); }

int64_t nowMicros() { return nowNanos() / 1000; }

}  // namespace brisel
