#pragma once

#include <cstdint>

// The transport clock: wall-clock time that never jumps. Its offset from the
// steady clock is fixed once, on first use (at load in practice), so a change
// of the system clock afterwards is not seen. Safe from any thread.
namespace brisel {

// Transport time in nanoseconds since 1970-01-01.
int64_t nowNanos();
// Transport time in microseconds since 1970-01-01.
int64_t nowMicros();

}  // namespace brisel
