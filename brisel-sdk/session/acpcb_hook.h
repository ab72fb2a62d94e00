#pragma once

#include <cstdint>

namespace brisel {

// Log bridge of the stream core: writes the core's line through the transport
// log with "%s\n". Core levels 0, 2, 3 and 4 keep their level (verbose, info,
// warning, error); every other level becomes debug. The line is dropped when
// the transport's current level is above it. Any thread; returns 0.
int ac_log_hook(void* user, uint32_t level, const char* text);

// The transport clock in milliseconds, as the core's clock callback.
int64_t ac_clock_hook(void* user);

}  // namespace brisel
