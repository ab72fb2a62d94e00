#pragma once

// The client core's clock: the steady monotonic counter in nanoseconds plus
// a process-wide time base. When libgamelink.so loads, the base is set from
// the system's wall clock, so the clock reads nanoseconds since 1970-01-01
// UTC from the start; once the player sets the base from the service's
// server time it reads server-synchronised wall-clock time that still ticks
// monotonically. A program that links the base module without the shared
// library counts from the steady counter's origin until time_base_ns_set.
//
// Beside it, the switch that asks the video receive path to dump the raw
// elementary stream into files of a folder.
//
// Threads: the base and the switch are process-wide values. The base may be
// set from any thread while others read the clock (the player sets it once
// it knows the server's time, when some of its threads already run); a read
// meanwhile counts from the base before or after. The switch is a
// diagnostic toggle. All divisions truncate toward zero.

#include "gamelink/gamelink_export.h"

#include <cstdint>
#include <ctime>

extern "C" {

// Values of 0 or below are ignored; otherwise the base becomes
// value - steady clock now, so time_ns reads value now.
GAMELINK_API void time_base_ns_set(int64_t ns);
GAMELINK_API int64_t time_base_ns();
GAMELINK_API int64_t time_ns();
GAMELINK_API int64_t time_us();
GAMELINK_API int64_t time_ms();
GAMELINK_API int64_t time_s();

// Calendar records (local time or UTC) of the clock or of a given time in
// whole seconds; a time that cannot be converted gives all zeros.
GAMELINK_API struct tm time_tm_local();
GAMELINK_API struct tm time_tm_local_from_s(int64_t s);
GAMELINK_API struct tm time_tm_local_from_ms(int64_t ms);
GAMELINK_API struct tm time_tm_local_from_us(int64_t us);
GAMELINK_API struct tm time_tm_local_from_ns(int64_t ns);
GAMELINK_API struct tm time_tm_gm();
GAMELINK_API struct tm time_tm_gm_from_s(int64_t s);
GAMELINK_API struct tm time_tm_gm_from_ms(int64_t ms);
GAMELINK_API struct tm time_tm_gm_from_us(int64_t us);
GAMELINK_API struct tm time_tm_gm_from_ns(int64_t ns);

// The dump folder (initially "./es/"). set: "\" becomes "/" and a final "/"
// is added; null, "" and paths over 4094 characters are ignored.
GAMELINK_API void debug_es_set_path(const char* path);
GAMELINK_API const char* debug_es_get_path();
// Creates the folder (last level only) and switches dumping on; 0 when the
// folder was made, -1 otherwise (also when it existed).
GAMELINK_API int debug_es_on();
GAMELINK_API void debug_es_off();
GAMELINK_API int debug_es_running();

}  // extern "C"
