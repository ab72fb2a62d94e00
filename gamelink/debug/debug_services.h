#pragma once

// The services of the rest of the client core that the debug capture uses.
// Log lines and the client clock go through the core services seam
// (gamelink/base/core_services.h), whose production forwarding (report_log,
// time_ms) is installed when libgamelink.so loads and which tests replace.
// The clock's time base, the temporary folder and the log debugger's place
// in report_log are calls into the lower modules that own them
// (time_base_ns_set, file_tmp_path, report_log_set_debugger_sink).
//
// Threads: every function may be called from any thread.

#include <cstdint>

#include "gamelink/report/report_log.h"

namespace cg::client::debug::services {

// One log line (report_log's shape): level is one of REPORT_LOG_*, `file` the
// caller's source path (cut to its base name), `function` the qualified
// operation name. DEBUG_LOG fills in the file and line.
void log(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The client clock in milliseconds: (steady nanoseconds + time base) / 10^6.
int64_t timeMs();

// Replaces the client clock's time base so that the clock reads `ns` now;
// values of 0 or below are ignored.
void setTimeBaseNs(int64_t ns);

// The user's temporary folder with '/' separators, ending in '/'; computed
// once and kept for the process. The text stays owned by the module.
const char* tmpPath();

// Receives every line report_log writes while reporting is initialised (the
// log debugger, installed once at load).
using LogSink = bool (*)(int level, const char* file, int line, const char* function, const char* content);
void setLogSink(LogSink sink);

}  // namespace cg::client::debug::services

#define DEBUG_LOG(level, function, ...) \
    ::cg::client::debug::services::log((level), __FILE__, (function), __LINE__, __VA_ARGS__)
