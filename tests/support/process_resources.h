#pragma once

// What a test counts to show that code leaves no descriptor or thread behind.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_SUPPORT_ASAN 1
#endif
#endif
#ifdef TEST_SUPPORT_ASAN
// The sanitizer runtime's count of live heap bytes (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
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

// Threads of this process.
inline int threadCount() { return countDirEntries("/proc/self/task"); }

// Whether the thread with this kernel id still exists in this process.
inline bool threadAlive(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace test_support
