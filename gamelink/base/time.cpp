/*
 * Keeps one process-wide offset that is added to the steady counter, so a monotonic reading
 * becomes wall-clock time, and derives the coarser units and the calendar records from that sum.
 * The calendar functions divide their input down to whole seconds and share one converter. Two
 * plain globals beside the clock hold the dump folder and its on/off flag.
 */
#include "gamelink/base/time.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>

namespace {

// Threads that the player starts before it learns the server's time (the
// log's upload thread) read the clock while the base is set; each read takes
// the base before or after, nothing else depends on its order.
std::atomic<int64_t> g_timeBaseNs{0};
char g_esFolder[4096] = "./es/";
int g_esRunning = 0;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The C library returns null when the year does not fit the record; clearing again then removes
// anything the failed call may have written.
struct tm convert(int64_t seconds, bool local) {
    struct tm out;
    std::memset(&out, 0, sizeof(out));
    time_t t = static_cast<time_t>(seconds);
    struct tm* ok = local ? localtime_r(&t, &out) : gmtime_r(&t, &out);
    if (!ok) std::memset(&out, 0, sizeof(out));
    return out;
}

}  // namespace

extern "C" {

void time_base_ns_set(int64_t ns) {
    if (ns <= 0) return;
    // Storing the difference lets later reads advance with the counter: with the counter at 5 s
    // and ns at 100 s the base is 95 s, and 2 s later time_ns gives 102 s.
    g_timeBaseNs.store(ns - steadyNs(), std::memory_order_relaxed);
}

int64_t time_base_ns() { return g_timeBaseNs.load(std::memory_order_relaxed); }
int64_t time_ns() { return steadyNs() + g_timeBaseNs.load(std::memory_order_relaxed); }
int64_t time_us() { return time_ns() / 1000; }
int64_t time_ms() { return time_ns() / 1000000; }
int64_t time_s() { return time_ns() / 1000000000; }

struct tm time_tm_local() {
    return convert(time_s(), true);
}
struct tm time_tm_local_from_s(int64_t s) {
    return convert(s, true);
}
struct tm time_tm_local_from_ms(int64_t ms) {
    return convert(ms / 1000, true);
}
struct tm time_tm_local_from_us(int64_t us) {
    return convert(us / 1000000, true);
}
struct tm time_tm_local_from_ns(int64_t ns) {
    return convert(ns / 1000000000, true);
}
struct tm time_tm_gm() {
    return convert(time_s(), false);
}
struct tm time_tm_gm_from_s(int64_t s) {
    return convert(s, false);
}
struct tm time_tm_gm_from_ms(int64_t ms) {
    return convert(ms / 1000, false);
}
struct tm time_tm_gm_from_us(int64_t us) {
    return convert(us / 1000000, false);
}
struct tm time_tm_gm_from_ns(int64_t ns) {
    return convert(ns / 1000000000, false);
}

void debug_es_set_path(const char* path) {
    if (!path || !*path) return;
    size_t length = std::strlen(path);
    // 4094 characters, an added slash and the terminating zero fill the 4096 bytes exactly.
    if (length > 4094) return;
    char folder[sizeof(g_esFolder)];
    for (size_t i = 0; i < length; ++i) folder[i] = path[i] == '\\' ? '/' : path[i];
    if (folder[length - 1] != '/') folder[length++] = '/';
    folder[length] = '\0';
    // The path is built aside first, so the pointer from debug_es_get_path may itself be passed
    // in.
    std::memcpy(g_esFolder, folder, length + 1);
}

const char* debug_es_get_path() { return g_esFolder; }

int debug_es_on() {
    int made = ::mkdir(g_esFolder, 0755) == 0 ? 0 : -1;
    // Set whatever mkdir returned, so a folder that already exists still gets dumping switched on.
    g_esRunning = 1;
    return made;
}

void debug_es_off() { g_esRunning = 0; }
int debug_es_running() { return g_esRunning; }

}  // extern "C"
