#pragma once

// The client core's services that the report modules use: log lines, the
// process clock and the log module's lifecycle.
//
// Each forwards to the client core's own function (report_log, time_ms,
// time_s, time_base_ns_set, and the log module's init, stop, initialised
// flag and game info) when that module is linked into the same library.
// Without it (a build of the report modules on their own), log lines go
// only to the tap, the clock is the steady clock plus a base of its own, and
// the log lifecycle calls do nothing.
//
// Threads: any thread.

#include <cstdint>

namespace cg {
namespace client {
namespace report {
namespace services {

// One log line: level (REPORT_LOG_*), the source path, the qualified
// function name, the line and a printf format; the message is cut to 1023
// characters.
void log(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Receives every line given to log (level, source path, function, message)
// while set; for tests. Null removes it.
using LogTap = void (*)(int level, const char* file, const char* function, const char* message);
void setLogTap(LogTap tap);

// The process clock: steady time plus the time base.
int64_t timeMs();
int64_t timeS();
// Sets the base so the clock reads ns now; 0 or less is ignored.
void setTimeBaseNs(int64_t ns);

// The log module's share of report_init and report_uninit.
void logSetInitialized(bool initialized);
void logInit();
void logStop();
// The process and thread id texts that prefix uploaded log lines.
void logSetGameInfo(const char* processId, const char* threadId);

}  // namespace services
}  // namespace report
}  // namespace client
}  // namespace cg
