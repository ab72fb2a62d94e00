/*
 * Forwards the debug capture's logging, clock, temporary-folder and log-sink calls to the modules
 * that own them, keeping no state here.
 */
#include "gamelink/debug/debug_services.h"

#include <cstdarg>
#include <cstdio>

#include "gamelink/base/core_services.h"
#include "gamelink/base/file.h"
#include "gamelink/base/time.h"
#include "gamelink/report/report_log_internal.h"

namespace cg::client::debug::services {

void log(int level, const char* file, const char* function, int line, const char* format, ...) {
    // Longer messages are cut to 1023 characters plus the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The text is already formatted, so "%s" keeps any % in it literal.
    base::coreLog(level, file, function, line, "%s", text);
}

int64_t timeMs() { return base::coreTimeMs(); }

void setTimeBaseNs(int64_t ns) { time_base_ns_set(ns); }

const char* tmpPath() { return file_tmp_path(); }

void setLogSink(LogSink sink) { gamelink::report::report_log_set_debugger_sink(sink); }

}  // namespace cg::client::debug::services
