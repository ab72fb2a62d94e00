#pragma once

// What a test counts to show that code leaves no descriptor, thread or memory
// behind.

#include <dirent.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_ASAN 1
#endif
#endif
#ifdef TEST_SUPPORT_ASAN
// The sanitizer runtime's count of live heap bytes and its allocation hooks
// (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace test_support {

inline int countDirEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Open descriptors of this process, pipes left out. The sanitizers' memory
// probe (UBSan's check of a dynamic type, on any thread and at any moment)
// opens a pipe and closes it again, so with pipes counted the figure would
// jump by two whenever another thread happens to be in such a probe. Sockets, epoll, eventfd and timer
// descriptors, which the code under test opens, are all counted; the one used to read the folder is not.
inline int openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    const int own = dirfd(dir);
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        // Gone between the listing and the look (a probe's pipe closing): not open.
        if (length < 0) continue;
        if (std::strncmp(target, "pipe:", 5) == 0) continue;
        ++n;
    }
    closedir(dir);
    return n;
}

// A "Name:   123 kB" figure of /proc/self/status in KiB; -1 when absent.
inline long statusKiB(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t nameLength = std::strlen(name);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            value = std::atol(line + nameLength + 1);
            break;
        }
    }
    std::fclose(f);
    return value;
}
// Resident memory now, and its peak since the process started, KiB.
inline long residentKiB() { return statusKiB("VmRSS"); }
inline long peakResidentKiB() { return statusKiB("VmHWM"); }

// Memory the process holds now, KiB: under AddressSanitizer the live heap
// bytes its allocator counts (its quarantine keeps freed blocks resident, so
// resident memory would tell of frees as well), else the resident memory.
inline long heldMemoryKiB() {
#ifdef TEST_SUPPORT_ASAN
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() >> 10);
#else
    return residentKiB();
#endif
}

#ifdef TEST_SUPPORT_ASAN
namespace detail {
// The most live heap bytes seen by an allocation while a peak is measured.
inline std::atomic<bool> g_peakMeasured{false};
inline std::atomic<size_t> g_peakBytes{0};
inline void notePeak(const volatile void*, size_t) {
    if (!g_peakMeasured.load(std::memory_order_relaxed)) return;
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = g_peakBytes.load(std::memory_order_relaxed);
    while (now > seen && !g_peakBytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
inline void ignoreFree(const volatile void*) {}
}  // namespace detail
#endif

// The high-water mark of the memory the process holds while run() runs,
// above what it held when run() began, KiB; -1 when it cannot be measured.
// Under AddressSanitizer the live heap bytes at every allocation; else the
// peak resident memory (reset through /proc/self/clear_refs) above the
// resident memory at the start, with the C library's free memory given back
// first so that what an earlier run freed does not hide this one's.
// One measurement at a time.
inline long heldMemoryPeakKiB(const std::function<void()>& run) {
#ifdef TEST_SUPPORT_ASAN
    static const bool hooked =
        __sanitizer_install_malloc_and_free_hooks(detail::notePeak, detail::ignoreFree) != 0;
    if (!hooked) return -1;
    const size_t start = __sanitizer_get_current_allocated_bytes();
    detail::g_peakBytes = start;
    detail::g_peakMeasured = true;
    run();
    detail::g_peakMeasured = false;
    const size_t peak = detail::g_peakBytes.load();
    return peak > start ? static_cast<long>((peak - start) >> 10) : 0;
#else
    malloc_trim(0);
    const long start = residentKiB();
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return -1;
    const bool reset = std::fputs("5", f) >= 0;
    if (std::fclose(f) != 0 || !reset) return -1;
    run();
    const long peak = peakResidentKiB();
    return peak > start ? peak - start : 0;
#endif
}

// Threads of this process.
inline int threadCount() { return countDirEntries("/proc/self/task"); }

// Whether the thread with this kernel id still exists in this process.
inline bool threadAlive(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace test_support
