#pragma once

// The client core's services that the report modules use: log lines, the
// process clock and the log module's lifecycle.
//
// Log lines and the clock go through the core services seam
// (gamelink/base/core_services.h): production forwards them to report_log
// and time_ms once libgamelink.so has loaded, tests replace the seam's
// slots. The time base and the log lifecycle are calls into the base and
// log modules below (time_base_ns_set, the log module's init, stop,
// initialised flag and game info).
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
