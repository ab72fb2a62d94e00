#pragma once

// The one way in for the services the client core's modules take from each
// other: log lines, error reports, the client clock, the process-wide cloud
// configuration, the H.265 decoding probe and UUID texts.
//
// Every module calls the core* functions below and never the providing
// module directly, so a module builds and tests on its own and the layers
// keep pointing down: the providers (report_log, report_error, the cloud
// configuration manager, the video decoder front end, uuid_get) sit above
// this folder. Their production forwarding is installed into the table when
// libgamelink.so loads (gamelink/core_wiring.h, called from the library's
// constructor), before any caller can reach the library. A program that
// links the modules without the shared library gets the base defaults until
// it installs a table: log lines and reports are dropped, no cloud
// configuration, no H.265; the clock (time_us) and the UUIDs (uuid_get) are
// the base layer's own and already the production ones.
//
// Tests replace one slot or all of them (core_services_test_support.h),
// and put the earlier table back when they end.
//
// Threads: every function may be called from any thread, several at once.
// Each slot is swapped atomically; a call that loaded the old function
// completes with it, so a replaced function must stay callable (plain
// functions, never freed).

#include <cstdint>

namespace cg::client::base {

// What the client core reads of the process-wide cloud configuration.
struct CoreCloudConfig {
    // A rate N chooses its transport with probability 1 in N; 0 never.
    unsigned udpEnableRate = 0;
    unsigned multiEnableRate = 0;
    unsigned mctpTcpEnableRate = 0;
    bool reconnectEnable = false;
};

// One log line in report_log's shape: level one of REPORT_LOG_*, `file` the
// caller's source path, `function` the qualified operation name, `message`
// already formatted (at most 1023 characters).
using CoreLogFn = void (*)(int level, const char* file, const char* function, int line, const char* message);
// An error report in report_error's shape (module, code, sub-code, message).
using CoreReportErrorFn = void (*)(int module, int code, int subCode, const char* message);
// The client clock in microseconds: steady time plus the time base, which
// the player sets from the server's time.
using CoreClockUsFn = int64_t (*)();
// Fills `out` (never null) and returns true when a global cloud
// configuration is loaded; false leaves `out` untouched.
using CoreCloudConfigFn = bool (*)(CoreCloudConfig* out);
// Whether this machine decodes H.265 in real time.
using CoreH265ProbeFn = bool (*)();
// 32 lower-case hex digits of a new random UUID into out[0..31]; 0 on
// success, -1 for a null `out` or when none could be made.
using CoreUuidFn = int (*)(char* out);

struct CoreServices {
    CoreLogFn log = nullptr;
    CoreReportErrorFn reportError = nullptr;
    CoreClockUsFn clockUs = nullptr;
    CoreCloudConfigFn globalCloudConfig = nullptr;
    CoreH265ProbeFn h265Supported = nullptr;
    CoreUuidFn uuid = nullptr;
};

// The table of the base layer alone (see above).
CoreServices baseCoreServices();
// The table in use now.
CoreServices coreServices();
// Installs a whole table; a null slot takes the base default.
void setCoreServices(const CoreServices& services);

// The calls every module makes. Formats are printf's; messages are cut to
// 1023 characters.
void coreLog(int level, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void coreReportError(int module, int code, int subCode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int64_t coreTimeUs();
int64_t coreTimeMs();
bool coreGlobalCloudConfig(CoreCloudConfig* out);  // false for a null `out`
bool coreH265Supported();
int coreUuid(char* out);

}  // namespace cg::client::base

#define CORE_LOG(level, function, ...) \
    ::cg::client::base::coreLog((level), __FILE__, (function), __LINE__, __VA_ARGS__)
