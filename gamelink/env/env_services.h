#pragma once

// The few services of the client core that the facts use: log lines, the
// process clock, UUID texts and error reports. Each forwards to the core's
// own function (report_log, time_ms, uuid_get, report_error).

#include <cstdint>

namespace cg::client::env {

constexpr const char* kInfoLogSource = "cg/client/env/info_impl";
constexpr int kLogInfo = 2;
constexpr int kLogError = 8;

// One log line under kInfoLogSource, printf-style.
void envLog(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Milliseconds of the process clock (steady, plus the server time base).
int64_t envTimeMs();
// 32 lower-case hex digits of a new random UUID into out[0..31]; out[32] is
// left as it is (callers pass a zeroed 33-byte buffer).
int envUuid(char* out);
// An error report of the client library (module 4).
void envReportError(int subModule, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Test hook: while set, also receives every log line (level, function, text)
// and every error report, as the line "report_error(4, sub, code, subCode): text".
using EnvLogHook = void (*)(int level, const char* function, const char* text);
void setEnvLogHook(EnvLogHook hook);

}  // namespace cg::client::env
