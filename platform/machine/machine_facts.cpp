/*
 * Parses text files below a system root into plain facts about processor, memory, disks, operating
 * system, firmware and locale. Each reader takes the FileTree, pulls out the fields it wants and
 * returns a value, so the readers share no state and may be called in any order. Unreadable input
 * leaves a default or nullopt instead of an error. Two inputs do not come from the tree: uname,
 * when the root does not name its architecture, and the environment lookup passed to localeName.
 */
#include "platform/machine/machine_facts.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace morva::platform {

namespace {

// Strips blanks and tabs at both ends, plus a carriage return at the end. Text made of blanks
// alone gives an empty string.
std::string trim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// "key<tabs>: value" lines of /proc/cpuinfo and /proc/meminfo.
bool splitField(const std::string& line, std::string* key, std::string* value) {
    // The first colon splits, so a value may hold more colons. A line without one, such as the
    // blank line between two processors, returns false and leaves key and value as they were.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    *key = trim(line.substr(0, colon));
    *value = trim(line.substr(colon + 1));
    return true;
}

}  // namespace

CpuFacts readCpuFacts(const FileTree& files) {
    CpuFacts facts;
    const auto text = files.read("proc/cpuinfo");
    double firstMhz = 0;
    if (text) {
        std::istringstream lines(*text);
        std::string line, key, value;
        while (std::getline(lines, line)) {
            if (!splitField(line, &key, &value)) continue;
            if (key == "processor") {
                ++facts.count;
            } else if (key == "model name" && facts.name.empty()) {
                facts.name = value;
            } else if (key == "cpu MHz" && firstMhz == 0) {
                // Stays with the first clock that is not 0; later processors do not change it.
                firstMhz = std::strtod(value.c_str(), nullptr);
            }
        }
    }
    // cpufreq counts in kHz: 4700000 gives 4700 MHz. The upper bound keeps the cast within int,
    // and a value outside the range falls back to the cpuinfo clock, where 2095.6 would round to
    // 2096.
    if (const auto maxKhz = files.readNumber("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        maxKhz && *maxKhz > 0 && *maxKhz / 1000 < 1000000) {
        facts.mhz = static_cast<int>(*maxKhz / 1000);
    } else if (firstMhz > 0 && firstMhz < 1e6) {
        facts.mhz = static_cast<int>(std::lround(firstMhz));
    }
    return facts;
}

std::optional<uint64_t> readTotalMemoryBytes(const FileTree& files) {
    const auto text = files.read("proc/meminfo");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line, key, value;
    while (std::getline(lines, line)) {
        if (!splitField(line, &key, &value) || key != "MemTotal") continue;
        char* end = nullptr;
        const unsigned long long kib = std::strtoull(value.c_str(), &end, 10);
        // Fails when no digit was read, or when the shift to bytes would overflow 64 bits. The "
        // kB" after the number just ends the parse: 16062680 KiB gives 16448184320 bytes.
        if (end == value.c_str() || kib > (UINT64_MAX >> 10)) return std::nullopt;
        return static_cast<uint64_t>(kib) << 10;
    }
    return std::nullopt;
}

std::vector<FixedDisk> readFixedDisks(const FileTree& files) {
    std::vector<FixedDisk> disks;
    // Nothing here sorts, so the disks come back in the order files.list gives the names.
    for (const auto& name : files.list("sys/block")) {
        const std::string base = "sys/block/" + name;
        if (files.resolve(base + "/device").empty()) continue;
        // A missing or unreadable "removable" counts as 0, so such a disk is kept.
        if (files.readNumber(base + "/removable").value_or(0) != 0) continue;
        const auto sectors = files.readNumber(base + "/size");
        if (!sectors || *sectors <= 0) continue;
        FixedDisk disk;
        disk.name = name;
        // sysfs counts 512-byte units whatever the disk's real block size. The cast comes first so
        // that the product is 64 bits wide: 1953525168 sectors give 1000204886016 bytes.
        disk.sizeBytes = static_cast<uint64_t>(*sectors) * 512u;
        disk.vendor = files.readAttribute(base + "/device/vendor").value_or("");
        disk.model = files.readAttribute(base + "/device/model").value_or("");
        // The first source that returns a value wins: the block device's own serial, then its
        // device's, then the raw unit serial number page.
        if (auto serial = files.readAttribute(base + "/serial")) {
            disk.serial = *serial;
        } else if (auto deviceSerial = files.readAttribute(base + "/device/serial")) {
            disk.serial = *deviceSerial;
        } else if (auto page = files.read(base + "/device/vpd_pg80", 512); page && page->size() > 4) {
            // Unit serial number page: 4-byte header, length in byte 3.
            const size_t length = static_cast<unsigned char>((*page)[3]);
            // More than 4 bytes were read, so byte 3 and the start offset 4 both exist. The length
            // drops whatever follows the serial, and substr stops at the end if the page is
            // shorter than it claims.
            disk.serial = page->substr(4, length);
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

OsFacts readOsFacts(const FileTree& files) {
    OsFacts facts;
    auto release = files.read("etc/os-release", 64 * 1024);
    if (!release) release = files.read("usr/lib/os-release", 64 * 1024);
    std::string pretty, name;
    if (release) {
        std::istringstream lines(*release);
        std::string line;
        while (std::getline(lines, line)) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            // Removes one matching pair of quotes. The size check keeps a lone quote character
            // from being taken for a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            const std::string key = line.substr(0, eq);
            // The whole key is compared, so a commented-out "#NAME" does not match. If a key is
            // repeated, the last line wins.
            if (key == "PRETTY_NAME") pretty = value;
            if (key == "NAME") name = value;
        }
    }
    facts.name = !pretty.empty() ? pretty : !name.empty() ? name : "Linux";

    if (const auto kernel = files.readAttribute("proc/sys/kernel/osrelease")) {
        uint32_t* parts[] = {&facts.kernelMajor, &facts.kernelMinor, &facts.kernelPatch};
        const char* p = kernel->c_str();
        // Reads up to three numbers, each one after a dot. For "6.1.0-18-amd64" the third parse
        // stops at the dash; for "6.5-rc1" the loop ends after 5 and the patch number stays 0.
        for (uint32_t* part : parts) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(p, &end, 10);
            if (end == p) break;
            *part = static_cast<uint32_t>(value);
            if (*end != '.') break;
            p = end + 1;
        }
    }

    std::string machine = files.readAttribute("proc/sys/kernel/arch").value_or("");
    // uname describes the running kernel, not the given root, so a copied tree without the arch
    // file takes its answer from the host.
    if (machine.empty()) {
        struct utsname names;
        if (::uname(&names) == 0) machine = names.machine;
    }
    // "x86_64", "aarch64" and "ppc64le" all contain "64"; s390x is 64-bit without saying so and
    // needs its own test.
    facts.is64Bit = machine.find("64") != std::string::npos || machine == "s390x";
    return facts;
}

std::string readHostName(const FileTree& files) {
    return files.readAttribute("proc/sys/kernel/hostname").value_or("");
}

std::optional<std::string> readDmiId(const FileTree& files, const std::string& attribute) {
    return files.readAttribute("sys/class/dmi/id/" + attribute);
}

std::string localeName(const EnvironmentLookup& getenv) {
    std::string value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        // A variable set to empty text counts as unset. The first one with text decides, so
        // LC_ALL=C gives no locale even when LANG names one.
        if (v && *v) {
            value = v;
            break;
        }
    }
    // Cutting the charset and modifier before the comparison makes "C.UTF-8" count as "C".
    // "fr_CA@euro" becomes "fr_CA" here and "fr-CA" below.
    const size_t cut = value.find_first_of(".@");
    if (cut != std::string::npos) value.resize(cut);
    if (value == "C" || value == "POSIX") return {};
    for (char& c : value)
        if (c == '_') c = '-';
    return value;
}

}  // namespace morva::platform
