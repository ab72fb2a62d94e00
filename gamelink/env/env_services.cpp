#include "gamelink/env/env_services.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "gamelink/base/time.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/util/uuid.h"

namespace cg::client::env {

namespace {
std::atomic<EnvLogHook> g_hook{nullptr};
}

void setEnvLogHook(EnvLogHook hook) { g_hook.store(hook); }

void envLog(int level, const char* function, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (const EnvLogHook hook = g_hook.load()) hook(level, function, text);
    ::report_log(level, __FILE__, function, __LINE__, "%s", text);
}

int64_t envTimeMs() { return ::time_ms(); }

int envUuid(char* out) { return ::uuid_get(out); }

void envReportError(int subModule, int code, int subCode, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The hook sees the report as a line, so tests can tell which errors the
    // facts raised without an event reporter.
    if (const EnvLogHook hook = g_hook.load()) {
        char line[1100];
        std::snprintf(line, sizeof line, "report_error(4, %d, %d, %d): %s", subModule, code, subCode, text);
        hook(kLogError, "cg::client::env::report_error", line);
    }
    ::report_error(subModule, code, subCode, "%s", text);
}

}  // namespace cg::client::env
