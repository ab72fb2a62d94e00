/*
 * Forwards the log, clock, UUID and error report calls of the facts to the core services,
 * formatting the texts first.
 */
#include "gamelink/env/env_services.h"

#include <cstdarg>
#include <cstdio>

#include "gamelink/base/core_services.h"

namespace cg::client::env {

void envLog(int level, const char* function, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Passed through "%s" so that a percent sign in the finished text is not read as a format
    // again. Texts over 1023 characters are cut.
    base::coreLog(level, kInfoLogSource, function, 0, "%s", text);
}

int64_t envTimeMs() { return base::coreTimeMs(); }

int envUuid(char* out) { return base::coreUuid(out); }

void envReportError(int subModule, int code, int subCode, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    base::coreReportError(subModule, code, subCode, "%s", text);
}

}  // namespace cg::client::env
