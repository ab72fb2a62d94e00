#pragma once

// Sleeps on the steady clock: the calling thread blocks until the clock has
// passed now plus the duration; zero or negative durations return at once.

#include "gamelink/gamelink_export.h"

#include <cstdint>

extern "C" {

GAMELINK_API void sleep_ms(int64_t ms);
GAMELINK_API void sleep_us(int64_t us);
GAMELINK_API void sleep_ns(int64_t ns);

}  // extern "C"
