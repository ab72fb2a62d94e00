#include "gamelink/debug/debug_services.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Until the client core's reporting and clock are linked into the same
// library, these are small stand-ins with the same behaviour: lines reach
// only the hook, the clock is the steady clock plus a base, and the
// temporary folder is $TMPDIR (else "/tmp"). The lead points each at the real
// function: log -> report_log, timeMs -> time_ms, setTimeBaseNs ->
// time_base_ns_set, tmpPath -> file_tmp_path, setLogSink ->
// report_log_set_debugger_sink, setLogHook -> report_set_log_hook.

namespace cg::client::debug::services {

namespace {

std::atomic<LogHook> g_hook{nullptr};
std::atomic<LogSink> g_sink{nullptr};
std::atomic<int64_t> g_timeBaseNs{0};

int64_t steadyNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

void log(int level, const char* file, const char* function, int line, const char* format, ...) {
    const LogHook hook = g_hook.load();
    if (!hook) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    hook(level, baseName(file ? file : ""), line, function ? function : "", text);
}

int64_t timeMs() { return (steadyNs() + g_timeBaseNs.load()) / 1000000; }

void setTimeBaseNs(int64_t ns) {
    if (ns <= 0) return;
    g_timeBaseNs.store(ns - steadyNs());
}

const char* tmpPath() {
    static const std::string path = [] {
        const char* env = std::getenv("TMPDIR");
        std::string p = (env && *env) ? env : "/tmp";
        for (char& c : p)
            if (c == '\\') c = '/';
        if (p.back() != '/') p += '/';
        return p;
    }();
    return path.c_str();
}

void setLogSink(LogSink sink) { g_sink.store(sink); }

void setLogHook(LogHook hook) { g_hook.store(hook); }

}  // namespace cg::client::debug::services
