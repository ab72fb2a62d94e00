#pragma once

// Levelled logging of the transport.
//
// A line is "HH:MM:SS.mmm " (local time), the level tag and a blank ("[I] ";
// none for kLogPlain), the milliseconds since 1970 and a blank, then the
// caller's text; at most 511 characters in a 512-byte stack buffer (a longer
// text is cut and ends in "..\n"). The line goes to the installed callback,
// or to stderr when none is installed. Any thread may log; the callback runs
// on the logging thread, possibly on several at once.
//
// logPrint does not filter: call sites test the level first (the macros do),
// so a suppressed line costs one comparison and formats nothing.

namespace brisel {

enum LogLevel : int {
    kLogVerbose = 0,
    kLogDebug = 1,
    kLogInfo = 2,
    kLogWarning = 3,
    kLogError = 4,
    kLogPlain = 5,  // printed without a tag
};

using LogCallback = int (*)(int level, const char* line);

// Formats one line and delivers it; returns the callback's result, or 0.
int logPrint(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Lines below this level are not formatted (0 at load: everything prints).
void setLogLevel(int level);
int logLevel();

// Installs (or clears, with null) the one line receiver.
void setLogCallback(LogCallback callback);

}  // namespace brisel

#define BRISEL_LOG(level, fmt, ...)                                                           \
    do {                                                                                      \
        if ((level) >= ::brisel::logLevel()) ::brisel::logPrint((level), fmt, ##__VA_ARGS__); \
    } while (0)

#define BRISEL_LOGV(fmt, ...) BRISEL_LOG(::brisel::kLogVerbose, fmt, ##__VA_ARGS__)
#define BRISEL_LOGD(fmt, ...) BRISEL_LOG(::brisel::kLogDebug, fmt, ##__VA_ARGS__)
#define BRISEL_LOGI(fmt, ...) BRISEL_LOG(::brisel::kLogInfo, fmt, ##__VA_ARGS__)
#define BRISEL_LOGW(fmt, ...) BRISEL_LOG(::brisel::kLogWarning, fmt, ##__VA_ARGS__)
#define BRISEL_LOGE(fmt, ...) BRISEL_LOG(::brisel::kLogError, fmt, ##__VA_ARGS__)
