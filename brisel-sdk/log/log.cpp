#include "brisel-sdk/log/log.h"

#include "brisel-sdk/common/clock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace brisel {

namespace {

constexpr int kLineSize = 512;

// Set during start-up and read by every thread; atomics keep the reads
// well-defined without a lock.
std::atomic<int> g_level{kLogVerbose};
std::atomic<LogCallback> g_callback{nullptr};
std::atomic<bool> g_timeStamps{true};

const char* const kTags[] = {"[V]", "[D]", "[I]", "[W]", "[E]"};

// Appends to line at pos a formatted piece (which always fits here).
void appendf(char* line, int& pos, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* line, int& pos, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line + pos, static_cast<size_t>(kLineSize - pos), fmt, args);
    va_end(args);
    if (n > 0) pos += n < kLineSize - pos ? n : kLineSize - 1 - pos;
}

}  // namespace

int logPrint(int level, const char* fmt, ...) {
    char line[kLineSize];
    std::memset(line, 0, sizeof(line));
    int pos = 0;

    const bool stamps = g_timeStamps.load(std::memory_order_relaxed);
    const int64_t nanos = nowNanos();
    if (stamps) {
        time_t seconds = static_cast<time_t>(nanos / 1000000000);
        struct tm local {};
        localtime_r(&seconds, &local);
        pos += static_cast<int>(std::strftime(line, sizeof(line), "%H:%M:%S", &local));
        appendf(line, pos, ".%.3d ", static_cast<int>((nanos / 1000000) % 1000));
    }
    if (level >= kLogVerbose && level <= kLogError) appendf(line, pos, "%s ", kTags[level]);
    if (stamps) appendf(line, pos, "%lld ", static_cast<long long>(nanos / 1000000));

    if (fmt != nullptr) {
        const int room = kLineSize - pos;
        va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(line + pos, static_cast<size_t>(room), fmt, args);
        va_end(args);
        if (n >= room) {
            // Cut: the line ends in "..\n" and is 511 characters long.
            std::memcpy(line + kLineSize - 4, "..\n", 3);
            line[kLineSize - 1] = '\0';
            pos = kLineSize;
        } else if (n > 0) {
            pos += n;
        }
        // n < 0: a formatting error leaves the line as far as it was written.
    }

    LogCallback callback = g_callback.load(std::memory_order_acquire);
    if (callback != nullptr) return callback(level, line);
    // The debugger output of this platform is stderr; one write keeps lines
    // from several threads whole.
    size_t len = std::strlen(line);
    if (len > 0) {
        ssize_t ignored = ::write(STDERR_FILENO, line, len);
        (void)ignored;
    }
    return 0;
}

void setLogLevel(int level) { g_level.store(level, std::memory_order_relaxed); }

int logLevel() { return g_level.load(std::memory_order_relaxed); }

void setLogCallback(LogCallback callback) { g_callback.store(callback, std::memory_order_release); }

}  // namespace brisel
