#pragma once

// What a test counts to show that code leaves no descriptor or thread behind.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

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

// Open descriptors of this process (the one used to read the folder is not
// counted: it is open both times).
inline int openDescriptorCount() { return countDirEntries("/proc/self/fd") - 1; }

// Threads of this process.
inline int threadCount() { return countDirEntries("/proc/self/task"); }

// Whether the thread with this kernel id still exists in this process.
inline bool threadAlive(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace test_support
