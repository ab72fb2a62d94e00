#include "outside/corekit/log.h"

#include "outside/corekit/string_convert.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace corekit {

namespace {

std::atomic<LogWriter> g_writer{nullptr};

// vswprintf says only "too long" (a negative result), so the buffer grows
// until the text fits or the bound is reached; then the longest text that
// fits is kept.
std::wstring formatWide(const wchar_t* format, va_list args) {
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (n >= 0) return std::wstring(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= kMaxLogLineUnits) break;
        buffer.assign(buffer.size() * 2 > kMaxLogLineUnits ? kMaxLogLineUnits : buffer.size() * 2, L'\0');
    }
    // Too long even at the bound (or a bad format): what glibc wrote before
    // giving up, which always ends in a zero inside the buffer.
    buffer.back() = L'\0';
    return std::wstring(buffer.data());
}

}  // namespace

void SetLogWriter(LogWriter writer) { g_writer.store(writer); }

void CG_LOG_INFOW(const wchar_t* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    const std::string line = UnicodeToANSI(formatWide(format, args), 65001);
    va_end(args);
    if (LogWriter writer = g_writer.load())
        writer(kLogLevelInfo, line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace corekit
