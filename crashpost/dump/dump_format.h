#pragma once

// The tool's dump file: what the crashed process looked like, for the
// crash service and for tests. Written by dump_writer.cpp, read by
// dump_reader.cpp (and crashdump_dump, which prints one).
//
// Layout, little-endian, every structure 8-byte aligned in the file:
//
//   DumpHeader (32 bytes) at offset 0
//   stream bodies and memory bytes, anywhere after the header
//   the stream directory at DumpHeader::directoryOffset:
//     streamCount x DumpStreamEntry {type, offset, size}
//
// A reader refuses a file whose magic or version differs, whose directory
// or any stream or memory block lies (partly) outside the file, or whose
// known streams do not have the size their counts give. Unknown stream
// types are skipped. A type appears at most once.
//
// Streams:
//   kStreamSystem     DumpSystemInfo
//   kStreamCrash      DumpCrashRecord: the signal record, the crashing
//                     thread and its registers (the block's copy)
//   kStreamThreads    DumpListHeader, count x DumpThread: every thread of
//                     the process (at most kMaxDumpThreads); registers and
//                     stack of the others only where the kernel let the
//                     tool stop them (ptrace), else their ids alone
//   kStreamModules    DumpListHeader, count x DumpModule, each followed by
//                     its path and build id bytes (no NUL), padded to 8
//   kStreamMemory     DumpListHeader, count x DumpMemoryRange, each naming
//                     `size` bytes of the process at `address` stored at
//                     file offset `dataOffset`; ranges do not overlap and
//                     come in address order
//   kStreamMemoryMap  the /proc/<pid>/maps text (mid and full dumps)
//   kStreamRangeList  (0x10FFF) DumpListHeader, count x DumpRangeListEntry:
//                     the ranges the tool chose itself (at most
//                     kMaxDumpRanges), before clipping to readable memory
//   kStreamMemoryStats (0x11000) DumpMemoryStats, from /proc/<pid>/status,
//                     /proc/<pid>/stat and the maps; left out when the
//                     process is gone
//   kStreamGuiCounts  (0x11001) 8 zero bytes (no such counts here)
//
// What each type holds in its memory stream:
//   mini (0x20)  the crashing thread's stack from RSP - 128 (at most
//                kMaxDumpStackBytes), 512 bytes around RIP, 256 around the
//                return address at RBP + 8 and around the target of the
//                call before it, 1024 around a fault address of at least
//                512;
//   mid (0x860)  also the other threads' stacks where they could be read,
//                512 bytes around each stack word that points into readable
//                memory (indirectly referenced memory), the memory map and
//                the program's extra-memory list;
//   full (0x967) also every readable private mapping.
// A file that reached its size cap has kDumpFlagCut set: its memory stream
// holds the ranges written until then, and every other stream is whole.

#include <cstddef>
#include <cstdint>

namespace crashpost {

constexpr char kDumpMagic[8] = {'M', 'V', 'C', 'D', 'U', 'M', 'P', '\0'};
constexpr uint32_t kDumpVersion = 1;

// DumpHeader::dumpType.
constexpr uint32_t kDumpTypeMini = 0x20;
constexpr uint32_t kDumpTypeMid = 0x860;
constexpr uint32_t kDumpTypeFull = 0x967;

constexpr uint32_t kDumpFlagCut = 0x1;

constexpr uint32_t kStreamSystem = 1;
constexpr uint32_t kStreamCrash = 2;
constexpr uint32_t kStreamThreads = 3;
constexpr uint32_t kStreamModules = 4;
constexpr uint32_t kStreamMemory = 5;
constexpr uint32_t kStreamMemoryMap = 6;
constexpr uint32_t kStreamRangeList = 0x10FFF;
constexpr uint32_t kStreamMemoryStats = 0x11000;
constexpr uint32_t kStreamGuiCounts = 0x11001;

// Limits a writer keeps and a reader enforces.
constexpr uint32_t kMaxDumpStreams = 64;
constexpr uint32_t kMaxDumpRanges = 5000;
constexpr uint32_t kMaxDumpThreads = 5000;
constexpr uint32_t kMaxDumpModules = 65536;
constexpr uint32_t kMaxDumpMemoryRanges = 1u << 20;
constexpr uint32_t kMaxDumpPathBytes = 4096;
constexpr uint64_t kMaxDumpStackBytes = 8 * 1024 * 1024;
constexpr size_t kDumpRegisterCount = 23;  // mcontext_t::gregs, REG_R8 .. REG_CR2

struct DumpHeader {
    char magic[8];
    uint32_t version;
    uint32_t dumpType;
    uint32_t streamCount;
    uint32_t flags;  // kDumpFlag*
    uint64_t directoryOffset;
};

struct DumpStreamEntry {
    uint32_t type;
    uint32_t reserved;  // 0
    uint64_t offset;
    uint64_t size;  // bytes
};

struct DumpListHeader {
    uint32_t count;
    uint32_t reserved;  // 0
};

struct DumpSystemInfo {
    uint32_t processorCount;
    uint32_t pageBytes;
    char osLine[256];   // NUL-terminated UTF-8, as the report's OS line
    char cpuName[128];  // NUL-terminated
    char machine[64];   // uname machine, NUL-terminated
};

struct DumpCrashRecord {
    uint32_t processId;
    uint32_t threadId;
    uint32_t crashCode;  // crash_codes.h
    int32_t signalNumber;
    int32_t signalCode;
    int32_t signalErrno;
    uint64_t faultAddress;
    uint64_t signalValue;
    uint64_t threadPointer;  // the crashing thread's pthread_self
    uint64_t registers[kDumpRegisterCount];
    uint8_t fxsave[512];
};

constexpr uint32_t kThreadCrashing = 0x1;
constexpr uint32_t kThreadRegisters = 0x2;  // `registers` hold the thread's
constexpr uint32_t kThreadStack = 0x4;      // its stack is in the memory stream

struct DumpThread {
    uint32_t threadId;
    uint32_t flags;  // kThread*
    uint64_t stackAddress;
    uint64_t stackBytes;
    uint64_t registers[kDumpRegisterCount];  // mcontext_t::gregs order; 0 without kThreadRegisters
};

struct DumpModule {
    uint64_t base;
    uint64_t bytes;  // to the end of its highest mapping
    uint64_t fileBytes;
    uint32_t pathBytes;     // at most kMaxDumpPathBytes
    uint32_t buildIdBytes;  // hexadecimal text, at most 128
};

struct DumpMemoryRange {
    uint64_t address;
    uint64_t size;
    uint64_t dataOffset;
};

struct DumpRangeListEntry {
    uint64_t address;
    uint64_t size;
};

// Bytes unless the name says otherwise.
struct DumpMemoryStats {
    uint64_t recordBytes;  // sizeof(DumpMemoryStats)
    uint64_t peakResident;
    uint64_t resident;
    uint64_t privatePages;  // anonymous resident pages
    uint64_t pageFaults;    // minor + major
    uint64_t peakVirtual;
    uint64_t virtualBytes;
    uint64_t committed;     // mappings with some access
    uint64_t reserved;      // mappings without access
    uint64_t freeBytes;     // gaps of the lower half of the address space
    uint64_t image;         // mappings of files that have executable code
    uint64_t mapped;        // other file mappings
    uint64_t privateBytes;  // anonymous mappings
    uint64_t largestFree;
};

static_assert(sizeof(DumpHeader) == 32, "file layout");
static_assert(sizeof(DumpStreamEntry) == 24, "file layout");
static_assert(sizeof(DumpSystemInfo) == 456, "file layout");
static_assert(sizeof(DumpCrashRecord) == 744, "file layout");
static_assert(sizeof(DumpThread) == 208, "file layout");
static_assert(sizeof(DumpModule) == 32, "file layout");
static_assert(sizeof(DumpMemoryStats) == 112, "file layout");

}  // namespace crashpost
