#pragma once

// Reads a dump file of the tool (dump_format.h) from memory, checking every
// count and offset against the file before it is used. For tests, the
// fuzz target and the fake crash server; nothing here trusts the file.

#include "crashpost/dump/dump_format.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashpost {

struct DumpModuleRecord {
    uint64_t base = 0;
    uint64_t bytes = 0;
    uint64_t fileBytes = 0;
    std::string path;
    std::string buildId;
};

class CrashDumpReader {
public:
    // False, with `why` (may be null) saying what, when the file is refused;
    // nothing read is kept then.
    bool parse(const std::string& file, std::string* why);

    const DumpHeader& header() const { return m_header; }
    bool hasSystem() const { return m_hasSystem; }
    const DumpSystemInfo& system() const { return m_system; }
    bool hasCrash() const { return m_hasCrash; }
    const DumpCrashRecord& crash() const { return m_crash; }
    const std::vector<DumpThread>& threads() const { return m_threads; }
    const std::vector<DumpModuleRecord>& modules() const { return m_modules; }
    const std::vector<DumpMemoryRange>& memory() const { return m_memory; }
    const std::string& memoryMap() const { return m_memoryMap; }
    const std::vector<DumpRangeListEntry>& rangeList() const { return m_rangeList; }
    bool hasMemoryStats() const { return m_hasStats; }
    const DumpMemoryStats& memoryStats() const { return m_stats; }
    // Every stream's bytes by type, the unknown ones included.
    const std::map<uint32_t, std::string>& streams() const { return m_streams; }

    // True when all of [address, address + size) lies in stored memory
    // (across adjacent ranges too); `out` then holds it.
    bool readMemory(uint64_t address, uint64_t size, std::string* out) const;
    // Bytes of stored memory in total.
    uint64_t memoryBytes() const;

private:
    bool fail(std::string* why, const std::string& reason);

    std::string m_file;
    DumpHeader m_header{};
    bool m_hasSystem = false;
    DumpSystemInfo m_system{};
    bool m_hasCrash = false;
    DumpCrashRecord m_crash{};
    std::vector<DumpThread> m_threads;
    std::vector<DumpModuleRecord> m_modules;
    std::vector<DumpMemoryRange> m_memory;
    std::string m_memoryMap;
    std::vector<DumpRangeListEntry> m_rangeList;
    bool m_hasStats = false;
    DumpMemoryStats m_stats{};
    std::map<uint32_t, std::string> m_streams;
};

// A text summary of a parsed dump (what crashdump_dump prints).
std::string describeDump(const CrashDumpReader& dump);

}  // namespace crashpost
