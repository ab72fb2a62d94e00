/*
 * Writes dumps of a crashed process. WriteDump gathers a DumpSource from the crash block, the
 * process's mappings and its memory, fills a CDumpWriter with ranges and extra streams, works out
 * a size cap and calls writeDumpFile. That function settles which memory is wanted, then writes a
 * blank header, the streams, the memory bytes, their descriptors and the directory, and fills in
 * the header last. Ranges and user streams must therefore be in the writer before it is called.
 * Addresses and counts taken from the crashed process are bounded before use, and memory that
 * cannot be read is skipped.
 */
#include "crashpost/dump/dump_writer.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/report/crash_codes.h"
#include "crashpost/report/report_text.h"
#include "crashpost/report/report_builder.h"

#include "platform/crash/crash_post_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/ucontext.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>

namespace crashpost {

// Store value with the cap for full dumps in MiB, as text; WriteDump falls back to
// kDefaultFullDumpMaxMb when it is missing or does not parse.
const char kFullDumpMaxMbValue[] = "FullDumpMaxMB";

namespace {

constexpr char kTag[] = "crashpost";
// Used as a mask when stepping over an unreadable page, so it has to be a power of two.
constexpr uint64_t kPage = 4096;
// Size of the single copy buffer, and so the most that is read from the process at a time.
constexpr size_t kCopyChunkBytes = 1024 * 1024;
// How long a thread may take to stop for ptrace, and all of them together;
// past that the others are listed by id alone.
constexpr int kThreadStopWaitMs = 500;
// Counted in polls of about 1 ms each, not by a clock.
constexpr int kAllThreadsStopWaitMs = 3000;
// The red zone below RSP that leaf functions use without moving RSP.
constexpr uint64_t kRedZoneBytes = 128;
// A thread has one tracer at a time: the mid and full dump threads take
// turns stopping the other threads.
std::mutex g_threadStopLock;

// Rounds up to a multiple of 8: 33 becomes 40, and 40 stays 40.
uint64_t alignUp(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// Half-open: `end` is the first address after the range.
struct Range {
    uint64_t start;
    uint64_t end;
};

// `ranges` clipped to the readable mappings, sorted and merged.
std::vector<Range> clipAndMerge(std::vector<Range> ranges, const std::vector<MapEntry>& maps) {
    // A range may span several mappings and is split at the holes: [0x1800, 0x5000) over readable
    // [0x1000, 0x2000) and [0x3000, 0x4000) gives [0x1800, 0x2000) and [0x3000, 0x4000).
    std::vector<Range> clipped;
    for (const Range& r : ranges) {
        // Finds the first mapping that starts after r.start; the one before it may still contain
        // r.start, hence the step back. This needs `maps` sorted by start address.
        auto it = std::upper_bound(maps.begin(), maps.end(), r.start,
                                   [](uint64_t a, const MapEntry& e) { return a < e.start; });
        if (it != maps.begin()) --it;
        for (; it != maps.end() && it->start < r.end; ++it) {
            if (!it->readable) continue;
            const uint64_t a = std::max(r.start, it->start);
            const uint64_t b = std::min(r.end, it->end);
            if (a < b) clipped.push_back({a, b});
        }
    }
    std::sort(clipped.begin(), clipped.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> merged;
    for (const Range& r : clipped) {
        // `<=` joins ranges that merely touch as well. The result is ascending and free of
        // overlaps, so each byte is stored once and the reader's order check holds.
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// A range that would begin below address 0 or wrap at the top is dropped whole, not trimmed.
void addAround(std::vector<Range>* ranges, uint64_t center, uint64_t before, uint64_t bytes) {
    if (center < before) return;
    const uint64_t start = center - before;
    if (start + bytes < start) return;
    ranges->push_back({start, start + bytes});
}

// Writes in sequence at an offset of its own through pwrite, leaving the descriptor's file
// position alone. A second FileOut on the same descriptor thus starts again at 0, which is how the
// header is rewritten at the end.
class FileOut {
public:
    explicit FileOut(int fd) : m_fd(fd) {}
    bool write(const void* data, size_t bytes) {
        const char* at = static_cast<const char*>(data);
        size_t done = 0;
        while (done < bytes) {
            // pwrite may store less than asked for, so the loop goes on from what is done. An
            // interrupted call is repeated; a result of 0 counts as failure, as retrying it could
            // loop for ever.
            ssize_t n = pwrite(m_fd, at + done, bytes - done, static_cast<off_t>(m_offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        m_offset += bytes;
        return true;
    }
    // Adds 0 to 7 zero bytes: at offset 45 it writes 3 and ends at 48.
    bool pad() {
        static const char kZeros[8] = {};
        return write(kZeros, static_cast<size_t>(alignUp(m_offset) - m_offset));
    }
    uint64_t offset() const { return m_offset; }

private:
    int m_fd;
    uint64_t m_offset = 0;
};

template <typename T>
std::string listStream(const std::vector<T>& items) {
    // The layout readList expects: header, then the raw records with nothing after them. An empty
    // list is still a valid stream made of the header.
    DumpListHeader list{static_cast<uint32_t>(items.size()), 0};
    std::string body(reinterpret_cast<const char*>(&list), sizeof(list));
    if (!items.empty()) body.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
    return body;
}

void copyText(char* out, size_t bytes, const std::string& text) {
    // Long text is cut to leave room for the NUL, without which the reader refuses the system
    // stream.
    size_t n = std::min(text.size(), bytes - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string systemStream(const DumpSource& source) {
    // Zeroed first, so the bytes behind each text's NUL are zero as well.
    DumpSystemInfo info{};
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which is stored as 0 and not as a huge unsigned count.
    info.processorCount = processors > 0 ? static_cast<uint32_t>(processors) : 0;
    info.pageBytes = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    copyText(info.osLine, sizeof(info.osLine), source.osLine);
    copyText(info.cpuName, sizeof(info.cpuName), source.cpuName);
    struct utsname u;
    copyText(info.machine, sizeof(info.machine), uname(&u) == 0 ? u.machine : "");
    return std::string(reinterpret_cast<const char*>(&info), sizeof(info));
}

std::string crashStream(const DumpSource& source) {
    DumpCrashRecord record{};
    const tagCrashPostInfo& b = *source.block;
    record.processId = b.processId;
    record.threadId = b.crashThreadId;
    record.crashCode = source.crashCode;
    record.signalNumber = b.signal.signalNumber;
    record.signalCode = b.signal.signalCode;
    record.signalErrno = b.signal.signalErrno;
    record.faultAddress = b.signal.faultAddress;
    record.signalValue = b.signal.value;
    record.threadPointer = b.crashThreadPointer;
    // Copied in gregs order, the order in which the reader's summary looks up RIP and RSP. The
    // size is that of the record's array.
    memcpy(record.registers, b.context.gregs, sizeof(record.registers));
    memcpy(record.fxsave, b.context.fxsave, sizeof(record.fxsave));
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

std::string moduleStream(const std::vector<ModuleInfo>& modules) {
    std::string body;
    // Written with a count of 0 to hold the place; the true count is known only after the loop and
    // is copied over it at the end.
    DumpListHeader list{0, 0};
    body.append(reinterpret_cast<const char*>(&list), sizeof(list));
    for (const ModuleInfo& m : modules) {
        // The same limits the reader applies to the number of modules and the length of their
        // texts. Going over any of them would make it refuse the whole dump, so surplus modules
        // are left out and long texts cut.
        if (list.count >= kMaxDumpModules) break;
        const std::string path = m.path.substr(0, kMaxDumpPathBytes);
        const std::string id = m.buildId.substr(0, 128);
        DumpModule record{m.base, m.end - m.base, m.fileSize, static_cast<uint32_t>(path.size()),
                          static_cast<uint32_t>(id.size())};
        body.append(reinterpret_cast<const char*>(&record), sizeof(record));
        body += path + id;
        // Pads path and id together; the record states their lengths without the padding, and the
        // reader works it out again.
        body.append(alignUp(path.size() + id.size()) - (path.size() + id.size()), '\0');
        ++list.count;
    }
    memcpy(&body[0], &list, sizeof(list));
    return body;
}

// Thread ids from /proc/<pid>/task in ascending order; empty when the folder cannot be opened, for
// instance because the process is gone.
std::vector<uint32_t> threadIds(uint32_t pid) {
    std::vector<uint32_t> ids;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return ids;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        unsigned long id = strtoul(e->d_name, &end, 10);
        // Skips "." and "..", and any name that is not a plain number in the range of an id.
        if (end == e->d_name || *end != '\0' || id == 0 || id > UINT32_MAX) continue;
        ids.push_back(static_cast<uint32_t>(id));
        if (ids.size() >= kMaxDumpThreads) break;
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void sleepMs(long ms) {
    // Splits the time for timespec: 1500 ms become 1 s and 500000000 ns. A signal may end the
    // sleep early, which the polling caller tolerates.
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// Stops `tid` with ptrace, takes its registers and lets it go. False when
// the kernel refuses or it does not stop in time.
bool stoppedThreadRegisters(uint32_t tid, uint64_t registers[kDumpRegisterCount], int* budgetMs) {
    const pid_t t = static_cast<pid_t>(tid);
    // PTRACE_SEIZE attaches without stopping the thread; the stop is requested separately by
    // PTRACE_INTERRUPT.
    if (ptrace(PTRACE_SEIZE, t, nullptr, nullptr) != 0) return false;
    bool ok = false;
    if (ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0) {
        // Polls once per millisecond under two limits: one for this thread and one in `budgetMs`,
        // shared by all threads. Once the shared budget is used up, the remaining threads get no
        // wait and come out as failed.
        for (int waited = 0; waited<kThreadStopWaitMs&& * budgetMs> 0; ++waited, --*budgetMs) {
            int status = 0;
            // __WALL makes waitpid accept threads made by clone whatever their exit signal;
            // WNOHANG keeps a thread stuck in the kernel from blocking the dump.
            pid_t got = waitpid(t, &status, __WALL | WNOHANG);
            if (got == t && WIFSTOPPED(status)) {
                user_regs_struct r;
                if (ptrace(PTRACE_GETREGS, t, nullptr, &r) == 0) {
                    // user_regs_struct is ordered differently from gregs, so the registers are
                    // copied one by one by their gregs index. Slots with no assignment below stay
                    // zero.
                    memset(registers, 0, kDumpRegisterCount * sizeof(uint64_t));
                    registers[REG_R8] = r.r8;
                    registers[REG_R9] = r.r9;
                    registers[REG_R10] = r.r10;
                    registers[REG_R11] = r.r11;
                    registers[REG_R12] = r.r12;
                    registers[REG_R13] = r.r13;
                    registers[REG_R14] = r.r14;
                    registers[REG_R15] = r.r15;
                    registers[REG_RDI] = r.rdi;
                    registers[REG_RSI] = r.rsi;
                    registers[REG_RBP] = r.rbp;
                    registers[REG_RBX] = r.rbx;
                    registers[REG_RDX] = r.rdx;
                    registers[REG_RAX] = r.rax;
                    registers[REG_RCX] = r.rcx;
                    registers[REG_RSP] = r.rsp;
                    registers[REG_RIP] = r.rip;
                    registers[REG_EFL] = r.eflags;
                    ok = true;
                }
                break;
            }
            if (got < 0 && errno != EINTR) break;
            sleepMs(1);
        }
    }
    ptrace(PTRACE_DETACH, t, nullptr, nullptr);
    return ok;
}

// Value of one "Name:   123 kB" line in bytes, or 0 if the line is missing. The newline in the
// search ties the name to the start of a line. For "VmRSS", 5 + 2 characters are skipped, the
// newline and the colon included, and 1234 kB gives 1263616.
uint64_t statusKb(const std::string& status, const char* name) {
    size_t at = status.find(std::string("\n") + name + ":");
    if (at == std::string::npos) return 0;
    return strtoull(status.c_str() + at + strlen(name) + 2, nullptr, 10) * 1024;
}

}  // namespace

// Empty or wrapping ranges, and those beyond the limit, are dropped without a report. Overlaps are
// kept as given: the range list shows the requests, while writeDumpFile merges them for the stored
// memory.
void CDumpWriter::AddMemoryRange(uint64_t address, uint64_t size) {
    MORVA_DCHECK_RUN_ON(m_writerThread);
    if (size == 0 || address + size < address || m_ranges.size() >= kMaxDumpRanges) return;
    m_ranges.push_back({address, size});
}

// Refuses types below 0x10000, empty contents and a type already present; the first stream of a
// type wins. The last rule matters because the reader rejects a file in which a type appears
// twice.
bool CDumpWriter::AddUserStream(uint32_t type, const std::string& bytes) {
    MORVA_DCHECK_RUN_ON(m_writerThread);
    if (type < 0x10000 || bytes.empty()) return false;
    for (const auto& s : m_streams)
        if (s.first == type) return false;
    m_streams.emplace_back(type, bytes);
    return true;
}

std::string CDumpWriter::rangeListStream() const { return listStream(m_ranges); }

// Adds ranges around the crash address, the caller's return address, the target of the call that
// led here and the fault address. Dumps other than the mini type also get the ranges the process
// listed itself.
void addCrashRanges(CDumpWriter& writer, const DumpSource& source, uint32_t type) {
    const tagCrashPostInfo& b = *source.block;
    IRemoteMemory& memory = *source.memory;
    const uint64_t rip = b.context.gregs[REG_RIP];
    const uint64_t rbp = b.context.gregs[REG_RBP];
    // Without the test a small RIP, as after a call through a null pointer, would wrap when
    // stepping back 256 bytes.
    if (rip >= 256) writer.AddMemoryRange(rip - 256, 512);
    uint64_t ret = 0;
    // In code that keeps frame pointers, the return address lies 8 bytes above RBP. If RBP holds
    // something else, the read fails or yields an address that clipping to the readable mappings
    // discards or that costs 256 bytes at most.
    if (rbp + 8 > rbp && memory.read(rbp + 8, &ret, sizeof(ret)) == sizeof(ret) && ret >= 128) {
        writer.AddMemoryRange(ret - 128, 256);
        // Six bytes, because the longer of the two call forms takes six: FF 15 and a 4-byte
        // displacement. The E8 form takes five, so its opcode is at index 1.
        unsigned char before[6];
        if (ret >= 6 && memory.read(ret - 6, before, sizeof(before)) == sizeof(before)) {
            int32_t displacement;
            if (before[0] == 0xFF && before[1] == 0x15) {  // call [rip + disp32]: the pointer slot
                memcpy(&displacement, before + 2, sizeof(displacement));
                // The displacement counts from the following instruction, which is `ret`. Sign
                // extension before the unsigned addition makes negative values work: ret 0x401000
                // with -0x100 gives 0x400F00.
                writer.AddMemoryRange(ret + static_cast<uint64_t>(static_cast<int64_t>(displacement)), 256);
            } else if (before[1] == 0xE8) {  // call rel32: its target
                memcpy(&displacement, before + 2, sizeof(displacement));
                writer.AddMemoryRange(ret + static_cast<uint64_t>(static_cast<int64_t>(displacement)), 256);
            }
        }
    }
    const int signal = b.signal.signalNumber;
    // A signal sent with kill or sigqueue has a code of 0 or less and brings no fault address.
    // Faults below 512, typically null pointers, are left out, as the start of the range would
    // wrap.
    if ((signal == SIGSEGV || signal == SIGBUS) && b.signal.signalCode > 0 && b.signal.faultAddress >= 512)
        writer.AddMemoryRange(b.signal.faultAddress - 512, 1024);
    if (type == kDumpTypeMini || b.extraMemList == 0) return;
    CrashPostExtraMemList list{};
    if (memory.read(b.extraMemList, &list, sizeof(list)) != sizeof(list)) {
        Log(kTag, "the extra-memory list at 0x%016" PRIx64 " cannot be read", b.extraMemList);
        return;
    }
    // The count comes from the crashed process, so it is bounded before it sizes the vector.
    const uint32_t wanted = std::min<uint32_t>(list.count, kMaxDumpRanges);
    if (list.count > kMaxDumpRanges)
        Log(kTag, "the extra-memory list claims %u entries; %u are read", list.count, wanted);
    std::vector<CrashPostExtraMemEntry> entries(wanted);
    const size_t bytes = entries.size() * sizeof(CrashPostExtraMemEntry);
    const size_t got = bytes != 0 ? memory.read(b.extraMemList + sizeof(list), entries.data(), bytes) : 0;
    // A short read keeps the whole entries it delivered: 40 bytes of 16-byte entries leave 2.
    entries.resize(std::min(got, bytes) / sizeof(CrashPostExtraMemEntry));
    size_t dropped = 0;
    for (const CrashPostExtraMemEntry& e : entries) {
        // AddMemoryRange would drop these too; they are tested here so that they can be counted
        // for the log.
        if (e.size == 0 || e.address + e.size < e.address) {
            ++dropped;
            continue;
        }
        writer.AddMemoryRange(e.address, e.size);
    }
    if (dropped != 0) Log(kTag, "%zu extra-memory entries were empty or ran past the address space", dropped);
}

void addToolStreams(CDumpWriter& writer, const DumpSource& source) {
    writer.AddUserStream(kStreamGuiCounts, std::string(8, '\0'));
    DumpMemoryStats stats;
    // When the process's status cannot be read the stream is left out, and the reader's
    // hasMemoryStats() stays false.
    if (memoryStatsOf(source.pid, source.maps, &stats))
        writer.AddUserStream(kStreamMemoryStats,
                             std::string(reinterpret_cast<const char*>(&stats), sizeof(stats)));
}

// Fills the statistics from three sources: sizes from /proc/<pid>/status, page faults from
// /proc/<pid>/stat, and the division of the address space from `maps`. False only when status
// cannot be opened; a value that is not found stays 0.
bool memoryStatsOf(uint32_t pid, const std::vector<MapEntry>& maps, DumpMemoryStats* stats) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return false;
    // The leading newline lets statusKb find a name on the first line too.
    std::string status = "\n";
    std::string line;
    for (int lines = 0; lines < 200 && std::getline(in, line); ++lines) status += line + "\n";
    *stats = DumpMemoryStats();
    stats->recordBytes = sizeof(DumpMemoryStats);
    stats->peakResident = statusKb(status, "VmHWM");
    stats->resident = statusKb(status, "VmRSS");
    // statusKb returns bytes, so 8192 kB of RssAnon become 2048 pages.
    stats->privatePages = statusKb(status, "RssAnon") / kPage;
    stats->peakVirtual = statusKb(status, "VmPeak");
    stats->virtualBytes = statusKb(status, "VmSize");
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // The process name stands in parentheses and may itself contain spaces or ')', so the fields
    // are counted from the last ')'.
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos) {
        // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt.
        std::vector<uint64_t> fields;
        const char* at = stat.c_str() + paren + 1;
        for (int i = 0; i < 10 && *at != '\0'; ++i) {
            while (*at == ' ') ++at;
            char* end = nullptr;
            // The state letter is no number and parses as 0, but it still takes index 0. That puts
            // minflt at 7 and majflt at 9; the loop after this moves on to the next space even
            // when nothing was parsed.
            fields.push_back(strtoull(at, &end, 10));
            while (*end != ' ' && *end != '\0') ++end;
            at = end;
        }
        if (fields.size() >= 10) stats->pageFaults = fields[7] + fields[9];
    }
    std::vector<std::string> images;
    // Paths of files with at least one executable mapping. Every mapping of such a file then
    // counts as image below, so a library's read-only data goes with its code.
    for (const MapEntry& e : maps)
        if (e.executable && e.inode != 0) images.push_back(e.path);
    uint64_t previousEnd = 0;
    // 2^47, the end of the lower half of the x86-64 address space with four-level paging. Mappings
    // above it, such as [vsyscall], are left out of the sums.
    constexpr uint64_t kLowerHalfEnd = 0x800000000000ull;
    for (const MapEntry& e : maps) {
        const uint64_t size = e.end - e.start;
        if (e.start >= kLowerHalfEnd) continue;
        // The gap before each mapping is free space, starting at address 0. Mappings [0x1000,
        // 0x3000) and [0x5000, 0x6000) give gaps of 0x1000 and 0x2000; the space after the last
        // one is added behind the loop.
        if (e.start > previousEnd) {
            stats->freeBytes += e.start - previousEnd;
            stats->largestFree = std::max(stats->largestFree, e.start - previousEnd);
        }
        previousEnd = std::max(previousEnd, e.end);
        // Address space without any access right counts as reserved and not as committed.
        if (!e.readable && !e.writable && !e.executable) {
            stats->reserved += size;
            continue;
        }
        stats->committed += size;
        // Inode 0 means that no file backs the mapping, as with heap and stacks.
        if (e.inode == 0) {
            stats->privateBytes += size;
        } else if (std::find(images.begin(), images.end(), e.path) != images.end()) {
            stats->image += size;
        } else {
            stats->mapped += size;
        }
    }
    if (previousEnd < kLowerHalfEnd) {
        stats->freeBytes += kLowerHalfEnd - previousEnd;
        stats->largestFree = std::max(stats->largestFree, kLowerHalfEnd - previousEnd);
    }
    return true;
}

// Writes one dump file to `path`. Reaching `maxBytes` is a success reported through `cut`, with
// less memory stored; false means that input was missing or the file could not be written. It adds
// the range list to `writer`, and as a second stream of that type would be refused, a writer
// serves one file.
bool writeDumpFile(const std::string& path, uint32_t type, const DumpSource& source, CDumpWriter& writer,
                   uint64_t maxBytes, bool* cut, std::string* why) {
    if (cut != nullptr) *cut = false;
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    if (source.block == nullptr || source.memory == nullptr) return refuse("no crash information");
    const tagCrashPostInfo& b = *source.block;
    IRemoteMemory& memory = *source.memory;
    const uint64_t* r = b.context.gregs;

    // The memory wanted: the crashing thread's stack, the chosen ranges and
    // what the type adds.
    std::vector<Range> wanted;
    std::vector<DumpThread> threads;
    std::vector<Range> stacks;
    {
        DumpThread crashing{};
        crashing.threadId = b.crashThreadId;
        crashing.flags = kThreadCrashing | kThreadRegisters;
        memcpy(crashing.registers, r, sizeof(crashing.registers));
        // Starts below RSP to take in the red zone; RSP 0x70001000 gives 0x70000F80. The start is
        // then held to the mapping that contains RSP, so it cannot reach into a neighbouring one.
        const uint64_t sp = r[REG_RSP] >= kRedZoneBytes ? r[REG_RSP] - kRedZoneBytes : 0;
        if (const MapEntry* stack = findMapping(source.maps, r[REG_RSP])) {
            const uint64_t start = std::max(sp, stack->start);
            const uint64_t end = std::min(stack->end, start + kMaxDumpStackBytes);
            crashing.stackAddress = start;
            crashing.stackBytes = end - start;
            crashing.flags |= kThreadStack;
            stacks.push_back({start, end});
        }
        // Goes in first, which readers of the thread list may rely on, and which gives its stack
        // the first turn when pointers are followed below.
        threads.push_back(crashing);
    }
    std::unique_lock<std::mutex> stopping(g_threadStopLock, std::defer_lock);
    // Held only while threads are being stopped and released before the slow copying, so another
    // dump need not wait for this one's file.
    if (source.stopOtherThreads) stopping.lock();
    int stopBudgetMs = kAllThreadsStopWaitMs;
    for (uint32_t tid : threadIds(source.pid)) {
        // The crashing thread is already listed with the registers of the crash itself; those it
        // has now may be different.
        if (tid == b.crashThreadId || threads.size() >= kMaxDumpThreads) continue;
        DumpThread t{};
        t.threadId = tid;
        // A thread that could not be stopped is still listed, with its id and no flags.
        if (source.stopOtherThreads && stoppedThreadRegisters(tid, t.registers, &stopBudgetMs)) {
            t.flags = kThreadRegisters;
            if (const MapEntry* stack = findMapping(source.maps, t.registers[REG_RSP])) {
                const uint64_t sp =
                    t.registers[REG_RSP] >= kRedZoneBytes ? t.registers[REG_RSP] - kRedZoneBytes : 0;
                const uint64_t start = std::max(sp, stack->start);
                t.stackAddress = start;
                t.stackBytes = std::min(stack->end, start + kMaxDumpStackBytes) - start;
                t.flags |= kThreadStack;
                stacks.push_back({start, start + t.stackBytes});
            }
        }
        threads.push_back(t);
    }
    if (stopping.owns_lock()) stopping.unlock();
    wanted.insert(wanted.end(), stacks.begin(), stacks.end());
    // The end cannot wrap, as AddMemoryRange accepted only ranges whose end does not.
    for (const DumpRangeListEntry& e : writer.ranges()) wanted.push_back({e.address, e.address + e.size});
    if (type != kDumpTypeMini) {
        // Memory that stack words point at.
        size_t followed = 0;
        std::vector<uint64_t> words;
        for (const Range& s : stacks) {
            words.resize(static_cast<size_t>((s.end - s.start) / 8));
            const size_t got = memory.read(s.start, words.data(), words.size() * 8) / 8;
            // The limit on followed words is shared by all stacks, not granted to each of them.
            for (size_t i = 0; i < got && followed < kMaxIndirectReferences; ++i) {
                const MapEntry* m = findMapping(source.maps, words[i]);
                // Pointers into executable mappings are passed over, so return addresses do not
                // use up the limit; only readable data is followed.
                if (m == nullptr || !m->readable || m->executable) continue;
                // Rounds the pointer down to 16 bytes, 0x12345678 to 0x12345670, and takes the
                // memory on both sides. Overlaps between neighbouring pointers disappear in
                // clipAndMerge.
                addAround(&wanted, words[i] & ~uint64_t{15}, kIndirectBytes / 2, kIndirectBytes);
                ++followed;
            }
        }
    }
    if (type == kDumpTypeFull) {
        for (const MapEntry& m : source.maps)
            if (m.readable && m.isPrivate && m.path != "[vvar]" && m.path != "[vsyscall]")
                wanted.push_back({m.start, m.end});
    }
    // From here on the ranges are sorted, separate and inside readable mappings; the merging of
    // pieces below and the reader's checks build on that.
    const std::vector<Range> memoryRanges = clipAndMerge(std::move(wanted), source.maps);

    // The streams other than memory, in the order they are written.
    std::vector<std::pair<uint32_t, std::string>> streams;
    streams.emplace_back(kStreamSystem, systemStream(source));
    streams.emplace_back(kStreamCrash, crashStream(source));
    streams.emplace_back(kStreamThreads, listStream(threads));
    streams.emplace_back(kStreamModules, moduleStream(source.modules));
    if (type != kDumpTypeMini) streams.emplace_back(kStreamMemoryMap, source.mapsText);
    // Added as late as this so that the list contains all ranges, yet before the user streams are
    // collected.
    writer.AddUserStream(kStreamRangeList, writer.rangeListStream());
    for (const auto& s : writer.userStreams()) streams.push_back(s);

    // Removing the old name first means a new file is created and an old one with other hard links
    // keeps its contents. O_NOFOLLOW refuses a symbolic link at the path, and mode 0600 limits the
    // dump, which holds process memory, to its owner.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return refuse("cannot create " + path + ": " + strerror(errno));
    FileOut out(fd);
    DumpHeader header{};
    memcpy(header.magic, kDumpMagic, sizeof(kDumpMagic));
    header.version = kDumpVersion;
    header.dumpType = type;
    std::vector<DumpStreamEntry> directory;
    // Holds the place with a directory offset of 0. A file broken off before the final header is
    // refused by the reader, as the directory would lie inside the header.
    bool ok = out.write(&header, sizeof(header));
    for (const auto& s : streams) {
        if (!ok) break;
        // The offset is taken before writing, and the size excludes the padding, because the
        // reader compares stream sizes exactly.
        directory.push_back({s.first, 0, out.offset(), s.second.size()});
        ok = out.write(s.second.data(), s.second.size()) && out.pad();
    }

    // Memory, within what the cap leaves after the descriptors and the directory.
    const uint64_t tail = (streams.size() + 1) * sizeof(DumpStreamEntry) + sizeof(DumpListHeader) + 8;
    // If the other streams alone reach the cap, nothing is left and no memory is stored; those
    // streams are written in full all the same.
    uint64_t left = maxBytes > out.offset() + tail ? maxBytes - out.offset() - tail : 0;
    std::vector<DumpMemoryRange> written;
    std::vector<char> chunk(kCopyChunkBytes);
    bool capped = false;
    for (const Range& range : memoryRanges) {
        uint64_t at = range.start;
        while (ok && !capped && at < range.end) {
            if (written.size() >= kMaxDumpMemoryRanges) {
                capped = true;
                break;
            }
            // A new piece costs its descriptor; one that goes on merges.
            const bool continues = !written.empty() && written.back().address + written.back().size == at;
            const uint64_t cost = continues ? 0 : sizeof(DumpMemoryRange);
            // A new piece needs room for its descriptor and at least one byte, so `want` is never
            // 0.
            if (left <= cost) {
                capped = true;
                break;
            }
            const uint64_t want = std::min<uint64_t>({range.end - at, kCopyChunkBytes, left - cost});
            const size_t got = std::min<size_t>(memory.read(at, chunk.data(), static_cast<size_t>(want)),
                                                static_cast<size_t>(want));
            if (got != 0) {
                if (continues) {
                    written.back().size += got;
                } else {
                    written.push_back({at, got, out.offset()});
                }
                ok = out.write(chunk.data(), got);
                left -= got + cost;
            }
            // A short read means that some page could not be read. At 0x5000 with 0x1800 bytes
            // read, the failure lies in page 0x6000 and copying resumes at 0x7000. The hole makes
            // the next piece start a new descriptor, and the reader will not read across it.
            if (got < want) {
                // Go on after the page that failed.
                at = ((at + got) & ~(kPage - 1)) + kPage;
            } else {
                at += got;
            }
        }
        if (!ok || capped) break;
    }
    if (ok) {
        // The memory bytes can end at any offset; the padding puts the descriptors on a multiple
        // of 8.
        ok = out.pad();
        // Present even when no memory was stored, with a count of 0.
        directory.push_back({kStreamMemory, 0, out.offset(),
                             sizeof(DumpListHeader) + written.size() * sizeof(DumpMemoryRange)});
        const std::string body = listStream(written);
        ok = ok && out.write(body.data(), body.size());
    }
    if (ok) {
        header.directoryOffset = out.offset();
        header.streamCount = static_cast<uint32_t>(directory.size());
        header.flags = capped ? kDumpFlagCut : 0;
        ok = out.write(directory.data(), directory.size() * sizeof(DumpStreamEntry));
        // Begins at offset 0 again and replaces the blank header, now that offset, stream count
        // and flags are known. Doing this last is what makes the file valid.
        FileOut head(fd);
        ok = ok && head.write(&header, sizeof(header));
    }
    // close can be the first to report a failed write, so its result counts too.
    if (close(fd) != 0) ok = false;
    if (!ok) return refuse("cannot write " + path + ": " + strerror(errno));
    if (capped) {
        Log(kTag,
            "dump %s reached its cap of %" PRIu64 " bytes; the memory after 0x%016" PRIx64 " is left out",
            path.c_str(), maxBytes,
            written.empty() ? uint64_t{0} : written.back().address + written.back().size);
        if (cut != nullptr) *cut = true;
    }
    return true;
}

// Prepares everything for one dump of the given type and writes it; false, with a log line, when
// path, block or memory reader is missing or the file cannot be written.
bool WriteDump(CCrashPostInfo& info, uint32_t type) {
    const std::string app = info.appName();
    if (type == kDumpTypeFull) {
        // A request for one crash is used once; "2" asks for every crash and stays.
        struct stat st;
        const std::string store = CrashPostStore::storePath(app);
        // Done before the dump is attempted, so a request is used up even if writing fails.
        // Without an existing store nothing is written to it.
        if (!store.empty() && stat(store.c_str(), &st) == 0 &&
            CrashPostStore::readValue(app, "FullDump") != "2") {
            CrashPostStore::writeValue(app, "FullDump", "0");
            CrashPostStore::removeValue(app, "HASH");
        }
    }
    const std::string path = type == kDumpTypeMini  ? info.miniDumpPath()
                             : type == kDumpTypeMid ? info.midDumpPath()
                                                    : info.fullDumpPath();
    Log(kTag, "开始创建dump文件, file=%s, type=%lu", path.c_str(), static_cast<unsigned long>(type));
    if (path.empty() || info.block() == nullptr) {
        Log(kTag, "Invalid parameters, file=%s, exceptioninfo=%p", path.c_str(),
            static_cast<const void*>(info.block()));
        return false;
    }
    // Owned here, while `source` holds the bare pointer; it has to outlive writeDumpFile.
    std::unique_ptr<IRemoteMemory> memory = info.newMemoryReader();
    if (!memory) {
        Log(kTag, "OpenProcess failed (%ld)", static_cast<long>(ESRCH));
        return false;
    }
    DumpSource source;
    source.block = info.block();
    source.memory = memory.get();
    source.pid = info.processId();
    // One snapshot of the mappings serves stacks, ranges, modules and statistics alike. Where the
    // process has changed them since, the reads come back short and are skipped.
    source.mapsText = readMapsText(source.pid);
    source.maps = parseMaps(source.mapsText);
    source.modules = modulesFromMaps(source.maps, true);
    CrashView view;
    view.maps = source.maps;
    source.crashCode = crashCodeOfBlock(*source.block, view);
    source.osLine = osLine();
    source.cpuName = cpuName();
    // A mini dump leaves the other threads running and lists them by id alone.
    source.stopOtherThreads = type != kDumpTypeMini;

    CDumpWriter writer;
    addCrashRanges(writer, source, type);
    writer.AddUserStream(kStreamGuiCounts, std::string(8, '\0'));
    DumpMemoryStats stats;
    if (memoryStatsOf(source.pid, source.maps, &stats))
        writer.AddUserStream(kStreamMemoryStats,
                             std::string(reinterpret_cast<const char*>(&stats), sizeof(stats)));

    uint64_t cap = type == kDumpTypeMini ? kMiniDumpMaxBytes : kMidDumpMaxBytes;
    if (type == kDumpTypeFull) {
        unsigned mb = 0;
        const std::string setting = CrashPostStore::readValue(app, kFullDumpMaxMbValue);
        // "1" gives 1048576 bytes. The multiplication is done in 64 bits, so settings of 4096 MiB
        // and above do not wrap.
        cap = (!setting.empty() && parseUnsignedText(setting.c_str(), mb) ? uint64_t{mb}
                                                                          : kDefaultFullDumpMaxMb) *
              1024 * 1024;
    }
    struct statvfs disk;
    // Keeps the slash: "/a/b.dmp" gives "/a/". A path without one gives an empty folder, for which
    // statvfs fails and the cap stays as it is.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (statvfs(folder.c_str(), &disk) == 0) {
        const uint64_t free = uint64_t{disk.f_bavail} * disk.f_frsize;
        // The reserve is kept free on the disk; with less than that available the result is 0
        // instead of a wrapped value, and the dump gets no memory.
        const uint64_t usable = free > kDumpFreeDiskReserveBytes ? free - kDumpFreeDiskReserveBytes : 0;
        // Free space can only lower the cap.
        if (usable < cap) {
            Log(kTag, "dump %s is held to %" PRIu64 " bytes by the free disk", path.c_str(), usable);
            cap = usable;
        }
    }
    std::string why;
    // Passes no `cut`, since writeDumpFile logs a capped dump itself and such a dump counts as
    // made.
    if (!writeDumpFile(path, type, source, writer, cap, nullptr, &why)) {
        Log(kTag, "MiniDumpWriteDump failed 1(%s)", why.c_str());
        return false;
    }
    return true;
}

}  // namespace crashpost
