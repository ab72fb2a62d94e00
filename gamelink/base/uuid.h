#pragma once

#include "gamelink/gamelink_export.h"

extern "C" {

// Fills exactly 32 bytes of buf with a new random (version 4) UUID as 32
// lower-case hex digits without dashes, and no terminating zero: callers pass
// a zero-filled buffer of at least 33 bytes. The bits come from the system's
// random source. 0 on success; -1 for a null buf or when the random source
// fails (the 32 bytes are then zero).
GAMELINK_API int uuid_get(char* buf);

}  // extern "C"
