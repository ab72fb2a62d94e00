/*
 * Adapts the stream core's log and clock callbacks to the transport's own logger and clock;
 * neither function keeps state.
 */
#include "brisel-sdk/session/acpcb_hook.h"

#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

int ac_log_hook(void* /*user*/, uint32_t level, const char* text) {
    int mapped;
    switch (level) {
        case 0:
            mapped = kLogVerbose;
            break;
        case 2:
            mapped = kLogInfo;
            break;
        case 3:
            mapped = kLogWarning;
            break;
        case 4:
            mapped = kLogError;
            break;
        default:
            mapped = kLogDebug;
            break;
    }
    if (text == nullptr || mapped < logLevel()) return 0;
    // The line goes in as an argument, so a percent sign in it is printed as it stands.
    logPrint(mapped, "%s\n", text);
    return 0;
}

// Integer division drops the fraction: 1999999 ns gives 1 ms.
int64_t ac_clock_hook(void* /*user*/) { return nowNanos() / 1000000; }

}  // namespace brisel
