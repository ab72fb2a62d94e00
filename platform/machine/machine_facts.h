#pragma once

// Readers of the machine's fixed facts from a system root: processor, memory,
// fixed disks, operating system, host name, firmware ids (/sys/class/dmi) and
// the user's locale. Each reads its files once per call and keeps nothing.
// A fact whose files are missing or unreadable comes back empty (nullopt,
// empty text or 0, as the field says).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

struct CpuFacts {
    std::string name;  // "model name" of the first processor, as the kernel gives it
    int mhz = 0;       // nominal clock: cpufreq's maximum, else the first "cpu MHz", rounded
    int count = 0;     // logical processors listed in /proc/cpuinfo
};
CpuFacts readCpuFacts(const FileTree& files);

// MemTotal of /proc/meminfo, in bytes.
std::optional<uint64_t> readTotalMemoryBytes(const FileTree& files);

// A whole disk backed by a device (loop, ram, zram, device-mapper and md
// devices have none) that is not removable.
struct FixedDisk {
    std::string name;        // "sda", "nvme0n1", "vda"
    uint64_t sizeBytes = 0;  // from the 512-byte sector count
    // Identity texts exactly as stored (padding blanks kept), without the
    // newline sysfs adds; empty where the device has none.
    std::string vendor;
    std::string model;
    std::string serial;
};
// Fixed disks sorted by name; the first is the one the device identity uses.
std::vector<FixedDisk> readFixedDisks(const FileTree& files);

struct OsFacts {
    std::string name;  // PRETTY_NAME of os-release, else NAME, else "Linux"
    // Kernel release numbers ("6.1.0-18-amd64" gives 6, 1, 0); 0 when unreadable.
    uint32_t kernelMajor = 0;
    uint32_t kernelMinor = 0;
    uint32_t kernelPatch = 0;
    bool is64Bit = false;  // the kernel's machine is a 64-bit one
};
OsFacts readOsFacts(const FileTree& files);

// /proc/sys/kernel/hostname; empty when unreadable.
std::string readHostName(const FileTree& files);

// One attribute of /sys/class/dmi/id ("sys_vendor", "product_name",
// "product_uuid"); nullopt when the firmware gives none or it is unreadable.
std::optional<std::string> readDmiId(const FileTree& files, const std::string& attribute);

// The user's locale as a language tag ("en_US.UTF-8" gives "en-US") from
// LC_ALL, LC_MESSAGES and LANG in that order; empty for "C", "POSIX" or none.
using EnvironmentLookup = std::function<const char*(const char*)>;
std::string localeName(const EnvironmentLookup& getenv);

}  // namespace morva::platform
