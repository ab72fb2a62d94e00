/*
 * Keeps one atomic function pointer for each service and sends every core call through the pointer
 * its slot holds at that moment. The slots start with the base functions, and setCoreServices
 * stores a base function wherever the given table has null, so a call can load a slot and use it
 * without a null test. Log lines and error reports are formatted here first, so a provider
 * receives finished text and not a format with arguments.
 */
#include "gamelink/base/core_services.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "gamelink/base/time.h"
#include "gamelink/base/uuid.h"

namespace cg::client::base {

namespace {

void dropLog(int, const char*, const char*, int, const char*) {}
void dropReport(int, int, int, const char*) {}
int64_t baseClockUs() { return ::time_us(); }
bool noCloudConfig(CoreCloudConfig*) { return false; }
bool noH265() { return false; }

// Constant-initialised, so a static constructor of any module may already
// log through them.
std::atomic<CoreLogFn> g_log{&dropLog};
std::atomic<CoreReportErrorFn> g_reportError{&dropReport};
std::atomic<CoreClockUsFn> g_clockUs{&baseClockUs};
std::atomic<CoreCloudConfigFn> g_cloudConfig{&noCloudConfig};
std::atomic<CoreH265ProbeFn> g_h265{&noH265};
std::atomic<CoreUuidFn> g_uuid{&::uuid_get};

// Keeps the rule that a slot is not null: the core calls invoke what they load without checking
// it.
template <typename Fn>
void install(std::atomic<Fn>& slot, Fn fn, Fn fallback) {
    slot.store(fn ? fn : fallback);
}

}  // namespace

CoreServices baseCoreServices() {
    CoreServices s;
    s.log = &dropLog;
    s.reportError = &dropReport;
    s.clockUs = &baseClockUs;
    s.globalCloudConfig = &noCloudConfig;
    s.h265Supported = &noH265;
    s.uuid = &::uuid_get;
    return s;
}

CoreServices coreServices() {
    CoreServices s;
    s.log = g_log.load();
    s.reportError = g_reportError.load();
    s.clockUs = g_clockUs.load();
    s.globalCloudConfig = g_cloudConfig.load();
    s.h265Supported = g_h265.load();
    s.uuid = g_uuid.load();
    return s;
}

// The slots are stored one after another, not as one unit, so a call on another thread during the
// change may meet new and old functions side by side.
void setCoreServices(const CoreServices& services) {
    install<CoreLogFn>(g_log, services.log, &dropLog);
    install<CoreReportErrorFn>(g_reportError, services.reportError, &dropReport);
    install<CoreClockUsFn>(g_clockUs, services.clockUs, &baseClockUs);
    install<CoreCloudConfigFn>(g_cloudConfig, services.globalCloudConfig, &noCloudConfig);
    install<CoreH265ProbeFn>(g_h265, services.h265Supported, &noH265);
    install<CoreUuidFn>(g_uuid, services.uuid, &::uuid_get);
}

void coreLog(int level, const char* file, const char* function, int line, const char* format, ...) {
    // vsnprintf cuts the text to 1023 characters plus the terminator, so a long message loses its
    // end and the buffer is not overrun.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Null names become empty strings, so a log function may build a std::string from them.
    g_log.load()(level, file ? file : "", function ? function : "", line, message);
}

void coreReportError(int module, int code, int subCode, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    g_reportError.load()(module, code, subCode, message);
}

int64_t coreTimeUs() { return g_clockUs.load()(); }

// The division drops the rest: 5123456 us gives 5123 ms.
int64_t coreTimeMs() { return coreTimeUs() / 1000; }

// The null test comes first and ends the call there, which keeps the promise that a provider gets
// a real `out`.
bool coreGlobalCloudConfig(CoreCloudConfig* out) { return out && g_cloudConfig.load()(out); }

bool coreH265Supported() { return g_h265.load()(); }

int coreUuid(char* out) { return out ? g_uuid.load()(out) : -1; }

}  // namespace cg::client::base
