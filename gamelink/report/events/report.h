#pragma once

// The report module of the client core, apart from log lines: opening and
// closing it, the header of the system event reporter (StatsRelay), and the
// error and reconnection reports of the player family.
//
// State: not initialised at load; report_init opens the module (configures
// and starts the event reporter, sets the module's initialised flag, fills
// the reporter's header and starts the log upload), report_uninit closes it
// (stops the log upload, which never starts again in this process, and ends
// the event reporter). A later report_init configures the event reporter
// again.
//
// Before report_init, report_error and report_reconnect send nothing and
// report_refresh returns -1; report_set_game_info and report_add_extra_info
// work at any time.
//
// Both reports also go out as analytics events (LumetaReport::instance),
// which are sent only while the analytics side is initialised as well
// (IReport::init).
//
// Threads: any thread. Opening and closing are serialised; the reporter's
// header is changed under one lock.

#include <cstdint>

#include "gamelink/gamelink_export.h"

extern "C" {

// The player passes "pc" as the reporter. Returns 0, also when the module
// is open already (the call then changes nothing).
GAMELINK_API int report_init(const char* reporter);
GAMELINK_API void report_uninit();

// Adds "client_ver", "device_id", "os", "process_id" and "user_id" to the
// reporter's header, in this order; -1 when the module is not open, else 0.
GAMELINK_API int report_refresh();

// Keeps the two texts (null counts as "") that prefix uploaded log lines
// and sets the header keys "process_id" and "thread_id" to them.
GAMELINK_API void report_set_game_info(const char* processId, const char* threadId);

// Adds a header pair; nothing when either is null.
GAMELINK_API void report_add_extra_info(const char* key, const char* value);

// An error of the client library (module 4): the message is printf-formatted
// (cut to 1023 characters) and goes to the event reporter as an error report
// and to the analytics side as "EVENT_ERROR_CODE".
GAMELINK_API void report_error(int subModule, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// One reconnection of the session as the analytics event "EVENT_RECONNECT";
// the message is printf-formatted and cut to 2047 characters.
GAMELINK_API void report_reconnect(int result, int tryCount, int64_t elapsedTime, int disconnectCode,
                                   int disconnectSubCode, int reconnectCode, int reconnectSubCode,
                                   const char* format, ...) __attribute__((format(printf, 8, 9)));

}  // extern "C"
