#pragma once

// Writing the tool's dump files (dump_format.h) of the crashed process.
//
// CDumpWriter gathers what the tool itself puts into a dump: the memory
// ranges it chose (at most kMaxDumpRanges; a range of size 0, or one whose
// end passes the top of the address space, is dropped) and its user streams
// (type at least 0x10000, bytes not empty, each type once).
//
// writeDumpFile reads the process through IRemoteMemory and the files of
// /proc/<pid>; every range is clipped to readable mappings before it is
// read, a short read keeps what it gave and goes on after the page that
// failed, and the file never grows past `maxBytes` of memory: the memory
// written until then stays, the other streams are whole, the header says it
// was cut and the log says so.
//
// Threads: one writer per file; any thread, each with its own IRemoteMemory.

#include "crashpost/dump/dump_format.h"
#include "crashpost/info/remote_memory.h"
#include "crashpost/walk/process_maps.h"

#include "platform/crash/crash_info_block.h"
#include "platform/threads/run_on.h"

#include <cstdint>
#include <string>
#include <vector>

namespace crashpost {

class CCrashPostInfo;

// Bytes the free disk keeps after a dump.
constexpr uint64_t kDumpFreeDiskReserveBytes = 64ull * 1024 * 1024;
// Caps of the mini and mid dumps; the full dump's is a setting.
constexpr uint64_t kMiniDumpMaxBytes = 64ull * 1024 * 1024;
constexpr uint64_t kMidDumpMaxBytes = 512ull * 1024 * 1024;
// The store value (mebibytes) and its default.
extern const char kFullDumpMaxMbValue[];
constexpr uint64_t kDefaultFullDumpMaxMb = 2048;
// Stack words followed into the memory they point at (mid and full), and
// the bytes kept around each.
constexpr size_t kMaxIndirectReferences = 16384;
constexpr uint64_t kIndirectBytes = 512;

class CDumpWriter {
public:
    void AddMemoryRange(uint64_t address, uint64_t size);
    bool AddUserStream(uint32_t type, const std::string& bytes);
    const std::vector<DumpRangeListEntry>& ranges() const { return m_ranges; }
    const std::vector<std::pair<uint32_t, std::string>>& userStreams() const { return m_streams; }
    // The range list as user stream 0x10FFF carries it.
    std::string rangeListStream() const;

private:
    // The thread that fills it first; the writer is never shared.
    morva::platform::ThreadChecker m_writerThread{morva::platform::ThreadChecker::kBindOnFirstUse};
    std::vector<DumpRangeListEntry> m_ranges;
    std::vector<std::pair<uint32_t, std::string>> m_streams;
};

// What a dump is made of.
struct DumpSource {
    const tagCrashPostInfo* block = nullptr;  // the tool's copy
    IRemoteMemory* memory = nullptr;
    uint32_t pid = 0;
    std::string mapsText;  // /proc/<pid>/maps
    std::vector<MapEntry> maps;
    std::vector<ModuleInfo> modules;
    uint32_t crashCode = 0;
    std::string osLine;
    std::string cpuName;
    // Stop the other threads with ptrace for their registers and stacks
    // (mid and full dumps).
    bool stopOtherThreads = false;
};

// The ranges of the crash context (RIP, the return address at RBP + 8, the
// call before it, the fault address) and, unless `type` is the mini dump,
// the program's extra-memory list read from the crashed process (at most
// kMaxDumpRanges entries are read whatever its count says).
void addCrashRanges(CDumpWriter& writer, const DumpSource& source, uint32_t type);

// User streams 0x11001 (zeros) and 0x11000 (memory statistics, when the
// process is still there).
void addToolStreams(CDumpWriter& writer, const DumpSource& source);

// Writes the dump; false (with `why`) when the file cannot be made or written.
// `cut` (may be null) is set when `maxBytes` ended the memory.
bool writeDumpFile(const std::string& path, uint32_t type, const DumpSource& source, CDumpWriter& writer,
                   uint64_t maxBytes, bool* cut, std::string* why);

// The memory statistics stream of `pid`; false when the process is gone.
bool memoryStatsOf(uint32_t pid, const std::vector<MapEntry>& maps, DumpMemoryStats* stats);

// The tool's WriteDump: the source from `info`, the ranges, the user
// streams, the cap (the full dump's setting, and the free disk) and the
// file of the type (".dmp", "MidDump.dmp", "FullDump.dmp"). For the full
// dump a request for one crash in the store is used up first ("FullDump"
// 0, "HASH" removed); "FullDump" 2, a request for every crash, stays.
// Logged; false on failure.
bool WriteDump(CCrashPostInfo& info, uint32_t type);

}  // namespace crashpost
