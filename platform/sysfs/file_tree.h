#pragma once

// Read-only access to a folder tree laid out like the root of a Linux system
// ("/" on a real machine, a fixture folder in tests): /sys, /proc and /etc
// files are read through it so every reader can run on a captured subset.
//
// Paths given to it are relative to the root ("sys/class/net"); a leading "/"
// is accepted and ignored. Nothing is cached: every call reads the file again.
// Threads: any; the object holds only its root.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace morva::platform {

class FileTree {
public:
    // Upper bound of one read; sysfs attributes are a page, the tables we read
    // (cpuinfo, DMI) stay far below.
    static constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

    explicit FileTree(std::string root = "/");

    const std::string& root() const { return m_root; }
    // Absolute path of `relative` under the root.
    std::string path(const std::string& relative) const;

    // Whole content, at most `maxBytes`; nullopt when it cannot be opened or read.
    std::optional<std::string> read(const std::string& relative, size_t maxBytes = kMaxFileBytes) const;
    // Content with one trailing newline removed (the form sysfs attributes take).
    std::optional<std::string> readAttribute(const std::string& relative) const;
    // Attribute parsed as a decimal (or 0x-prefixed hex) integer.
    std::optional<long long> readNumber(const std::string& relative) const;

    bool exists(const std::string& relative) const;
    bool isDirectory(const std::string& relative) const;
    // Names in a folder, sorted, without "." and ".."; empty when it cannot be listed.
    std::vector<std::string> list(const std::string& relative) const;
    // Last component of the path a symbolic link resolves to ("pci" for
    // ".../bus/pci"); empty when it is no link or cannot be read.
    std::string linkName(const std::string& relative) const;
    // Fully resolved form of `relative`, relative to the root again when it
    // stays inside it; empty when it does not resolve.
    std::string resolve(const std::string& relative) const;

private:
    std::string m_root;
};

}  // namespace morva::platform
