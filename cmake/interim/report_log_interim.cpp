// Stand-in for report_log until the client core's report module is in this
// tree: a line is formatted and handed to the hook, nothing else. Built only
// by the interim block of the root CMakeLists.txt.

#include "gamelink/report/report_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<report_log_hook> g_hook{nullptr};

const char* baseName(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

void report_log(int level, const char* file, const char* function, int line, const char* format, ...) {
    if ((level & 31) == 0) return;
    char message[1024] = {};
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof(message), format, args);
        va_end(args);
    }
    report_log_hook hook = g_hook.load();
    if (hook) hook(level, baseName(file), line, function ? function : "", message);
}

void report_set_log_hook(report_log_hook hook) { g_hook = hook; }

const char* report_file_path_name() { return ""; }

}  // extern "C"
