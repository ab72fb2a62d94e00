#pragma once

// The few services of the client core that the facts use: log lines, the
// client clock, UUID texts and error reports. Each is a call into the core
// services seam (gamelink/base/core_services.h), whose production forwarding
// (report_log, time_ms, uuid_get, report_error) is installed when
// libgamelink.so loads; tests replace the seam's slots.

#include <cstdint>

namespace cg::client::env {

constexpr const char* kInfoLogSource = "cg/client/env/info_impl";
constexpr int kLogInfo = 2;
constexpr int kLogError = 8;

// One log line under kInfoLogSource, printf-style.
void envLog(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Milliseconds of the client clock (steady, plus the server time base).
int64_t envTimeMs();
// 32 lower-case hex digits of a new random UUID into out[0..31]; out[32] is
// left as it is (callers pass a zeroed 33-byte buffer). -1 for a null out.
int envUuid(char* out);
// An error report of the client library (module 4).
void envReportError(int subModule, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace cg::client::env
