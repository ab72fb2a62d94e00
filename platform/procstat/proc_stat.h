#pragma once

// Process and system figures from /proc: CPU times of one process and of the
// whole machine, the processor count, the resident set and the number of
// open descriptors (what the Windows side calls the handle count).
//
// Every reader works over a FileTree root, so tests read fixture folders;
// `pid` is a folder name under proc/ ("self" for the calling process).
// Times are in clock ticks of the kernel (USER_HZ, see ticksPerSecond).
// Threads: any; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

struct ProcessCpuTimes {
    uint64_t userTicks = 0;    // utime of proc/<pid>/stat
    uint64_t kernelTicks = 0;  // stime
};

// The machine's CPU times summed over all processors, shaped like the
// Windows system times the CPU sampler was written for: kernel time
// includes idle time, so busy = (kernel + user) - idle.
struct SystemCpuTimes {
    uint64_t idleTicks = 0;    // idle + iowait
    uint64_t kernelTicks = 0;  // system + irq + softirq + idle + iowait
    uint64_t userTicks = 0;    // user + nice + steal
};

// proc/<pid>/stat; nullopt when missing or malformed (the command name may
// hold spaces and parentheses, so fields are counted from the last ')').
std::optional<ProcessCpuTimes> readProcessCpuTimes(const FileTree& files, const std::string& pid = "self");
// The "cpu" line of proc/stat.
std::optional<SystemCpuTimes> readSystemCpuTimes(const FileTree& files);
// Number of "cpuN" lines of proc/stat; nullopt when there are none.
std::optional<int> readProcessorCount(const FileTree& files);
// VmRSS of proc/<pid>/status, in bytes.
std::optional<uint64_t> readResidentBytes(const FileTree& files, const std::string& pid = "self");
// Entries of proc/<pid>/fd; nullopt when the folder cannot be listed.
std::optional<int> readOpenDescriptorCount(const FileTree& files, const std::string& pid = "self");

// USER_HZ of this machine (sysconf), 100 when it cannot be asked.
int64_t ticksPerSecond();

}  // namespace morva::platform
