#include "gamelink/env/env_services.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace cg::client::env {

namespace {
std::atomic<EnvLogHook> g_hook{nullptr};
}

void setEnvLogHook(EnvLogHook hook) { g_hook.store(hook); }

void envLog(int level, const char* function, const char* format, ...) {
    const EnvLogHook hook = g_hook.load();
    if (!hook) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hook(level, function, text);
}

int64_t envTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int envUuid(char* out) {
    if (!out) return -1;
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return 0;
}

void envReportError(int subModule, int code, int subCode, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    envLog(kLogError, "cg::client::env::report_error", "report_error(4, %d, %d, %d): %s", subModule, code,
           subCode, text);
}

}  // namespace cg::client::env
