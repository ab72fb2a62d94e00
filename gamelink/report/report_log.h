#pragma once

// The logging call of the whole player family.
//
// report_log builds one line per accepted call and hands it to:
//   - the upload queue, once report_init has run (lines leave in batches for
//     "/morvapc/log" on the upload thread);
//   - the local log file "<temp>/norvane/morva/client/logs/<time>.log", only
//     while the setting "log:debugview" is on;
//   - the log debugger of the debug capture, once report_init has run;
//   - the hook installed with report_set_log_hook, always.
//
// Threads: any thread may log; the hook runs on the logging thread, possibly
// on several at once. Nothing here throws.

#include "gamelink/gamelink_export.h"

// Levels are bits; a caller passes exactly one. A level without any of the
// five low bits set (0, 32, ...) is dropped before anything happens.
enum ReportLogLevel {
    REPORT_LOG_DEBUG = 0,  // never written
    REPORT_LOG_TRACE = 1,
    REPORT_LOG_INFO = 2,
    REPORT_LOG_WARNING = 4,
    REPORT_LOG_ERROR = 8,
    REPORT_LOG_FATAL = 16,
};

// Called for every accepted line with the source file's base name and the
// message (at most 1023 characters); the result is ignored.
typedef int (*report_log_hook)(int level, const char* file, int line, const char* function,
                               const char* message);

extern "C" {

// Logs one line. `file` is a source path (cut to its base name), `function`
// the qualified operation name; the message is printf-formatted and cut to
// 1023 characters.
GAMELINK_API void report_log(int level, const char* file, const char* function, int line, const char* format,
                             ...) __attribute__((format(printf, 5, 6)));

// Installs the one process-wide hook, replacing any earlier one; null removes it.
GAMELINK_API void report_set_log_hook(report_log_hook hook);

// UTF-8 path of the local log file; "" until the module first tried to
// create it. The text stays owned by the module.
GAMELINK_API const char* report_file_path_name();

// UTF-8 path of the folder the local log files go to, without a closing
// "/", whether or not it exists yet. Fixed on first use (it follows
// file_tmp_path); the text stays owned by the module.
GAMELINK_API const char* report_log_folder();

}  // extern "C"

// Convenience for callers inside the client core: the source file and line
// of the call site, and the qualified name given.
#define GAMELINK_LOG(level, function, ...) ::report_log((level), __FILE__, (function), __LINE__, __VA_ARGS__)
