#pragma once

// The crashed process's address space as /proc/<pid>/maps describes it, and
// the modules (ELF files) mapped into it. Everything here reads text and
// files; nothing of the crashed process is loaded or run.

#include <cstdint>
#include <string>
#include <vector>

namespace crashpost {

// Lines of a maps text beyond this are ignored (a process has far fewer).
constexpr size_t kMaxMapEntries = 65536;
// The most bytes of a maps file that are read.
constexpr size_t kMaxMapsTextBytes = 16 * 1024 * 1024;

struct MapEntry {
    uint64_t start = 0;  // first byte
    uint64_t end = 0;    // one past the last byte
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool isPrivate = false;
    uint64_t offset = 0;  // file offset of `start`
    uint64_t inode = 0;
    std::string path;  // "" for anonymous, "[stack]", "[heap]", ... or a file
};

// Parses a maps text; malformed lines are skipped, at most kMaxMapEntries.
std::vector<MapEntry> parseMaps(const std::string& text);
// The maps text of `pid` ("" when it cannot be read), at most kMaxMapsTextBytes.
std::string readMapsText(uint32_t pid);
std::vector<MapEntry> readProcessMaps(uint32_t pid);

// The entry holding `address`, or null. `maps` sorted by start (as the
// kernel lists them).
const MapEntry* findMapping(const std::vector<MapEntry>& maps, uint64_t address);

struct ModuleInfo {
    uint64_t base = 0;  // the lowest mapping of the file
    uint64_t end = 0;   // the end of its highest mapping
    std::string path;
    std::string buildId;  // lower-case hexadecimal of the ELF build id, "" without one
    uint64_t fileSize = 0;
};

// One module per mapped file (absolute path, inode non-zero) that has an
// executable mapping, in address order. Build ids and sizes are read from
// the files when `readFiles` is set.
std::vector<ModuleInfo> modulesFromMaps(const std::vector<MapEntry>& maps, bool readFiles);
// The module holding `address`, or null.
const ModuleInfo* findModule(const std::vector<ModuleInfo>& modules, uint64_t address);

// The GNU build id of an ELF file, read through its program headers or
// section headers with every offset checked against the file; "" when it
// has none or is no ELF file.
std::string readElfBuildId(const std::string& path);

// The file name of `path` ("/a/b/c.so.6" gives "c.so.6") and that name
// without its extension ("c.so").
std::string fileNameOf(const std::string& path);
std::string fileNameWithoutExtension(const std::string& path);

}  // namespace crashpost
