/*
 * Parses a dump held in a string and offers its contents through accessors. Control runs once
 * through the header, then the directory, which copies each stream's bytes into m_streams by type,
 * and then the streams of known type, which are decoded into members. The memory stream holds
 * descriptors only: the bytes themselves stay in m_file, and readMemory fetches them by file
 * offset, relying on the order and bounds that parse enforced. A refusal at any step resets the
 * whole object. describeDump works on the accessors alone.
 */
#include "crashpost/dump/dump_reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace crashpost {
namespace {

// The fixed-size list stream `body` holding `count` records of `T` after a
// DumpListHeader; false when its size does not match or the count is over `limit`.
template <typename T>
bool readList(const std::string& body, uint32_t limit, std::vector<T>* out) {
    DumpListHeader list;
    if (body.size() < sizeof(list)) return false;
    memcpy(&list, body.data(), sizeof(list));
    // The limit is tested before the size, and the sizes must match exactly, so a stream with
    // bytes left over is refused like a short one. The product is formed in 64 bits and cannot
    // wrap.
    if (list.count > limit || body.size() != sizeof(list) + uint64_t{list.count} * sizeof(T)) return false;
    out->resize(list.count);
    if (list.count != 0) memcpy(out->data(), body.data() + sizeof(list), uint64_t{list.count} * sizeof(T));
    return true;
}

// True when a NUL lies within the array itself; describeDump prints these arrays with %s, which
// would otherwise read on into the next field.
bool terminated(const char* text, size_t bytes) { return memchr(text, '\0', bytes) != nullptr; }

}  // namespace

// Replaces the whole object, so streams decoded before the bad one do not survive. Returns false
// so that parse can refuse and return in one statement.
bool CrashDumpReader::fail(std::string* why, const std::string& reason) {
    if (why != nullptr) *why = reason;
    *this = CrashDumpReader();
    return false;
}

bool CrashDumpReader::parse(const std::string& file, std::string* why) {
    *this = CrashDumpReader();
    // The reader keeps its own copy because the entries of m_memory refer to the file by offset,
    // long after the caller's string may be gone.
    m_file = file;
    const uint64_t fileBytes = file.size();
    if (fileBytes < sizeof(DumpHeader)) return fail(why, "shorter than the header");
    memcpy(&m_header, file.data(), sizeof(m_header));
    if (memcmp(m_header.magic, kDumpMagic, sizeof(kDumpMagic)) != 0) return fail(why, "no dump magic");
    if (m_header.version != kDumpVersion) return fail(why, "version " + std::to_string(m_header.version));
    if (m_header.streamCount > kMaxDumpStreams) return fail(why, "too many streams");
    const uint64_t directoryBytes = uint64_t{m_header.streamCount} * sizeof(DumpStreamEntry);
    // The offset is compared with the file size first, so the subtraction cannot wrap. In a file
    // of 1000 bytes, an offset of 990 leaves room for a directory of at most 10 bytes.
    if (m_header.directoryOffset < sizeof(DumpHeader) || m_header.directoryOffset > fileBytes ||
        directoryBytes > fileBytes - m_header.directoryOffset)
        return fail(why, "the directory lies outside the file");
    for (uint32_t i = 0; i < m_header.streamCount; ++i) {
        DumpStreamEntry entry;
        memcpy(&entry, file.data() + m_header.directoryOffset + i * sizeof(entry), sizeof(entry));
        // Same order of tests as for the directory: offset + size is never formed, so a size such
        // as 2^62 is caught instead of wrapping round to a small end.
        if (entry.offset < sizeof(DumpHeader) || entry.offset > fileBytes ||
            entry.size > fileBytes - entry.offset)
            return fail(why, "stream " + std::to_string(entry.type) + " lies outside the file");
        // emplace leaves an existing entry alone and reports false, which is how a repeated type
        // is noticed.
        if (!m_streams.emplace(entry.type, file.substr(entry.offset, entry.size)).second)
            return fail(why, "stream " + std::to_string(entry.type) + " appears twice");
    }
    // The map yields types in ascending order, not in directory order. That is harmless to the
    // result, as each case uses only its own body and, for memory, the file size.
    for (const auto& s : m_streams) {
        const std::string& body = s.second;
        switch (s.first) {
            case kStreamSystem:
                if (body.size() != sizeof(m_system)) return fail(why, "system stream size");
                memcpy(&m_system, body.data(), sizeof(m_system));
                // Checked here once so that users of system() can treat the three arrays as C
                // strings.
                if (!terminated(m_system.osLine, sizeof(m_system.osLine)) ||
                    !terminated(m_system.cpuName, sizeof(m_system.cpuName)) ||
                    !terminated(m_system.machine, sizeof(m_system.machine)))
                    return fail(why, "system text without NUL");
                m_hasSystem = true;
                break;
            case kStreamCrash:
                if (body.size() != sizeof(m_crash)) return fail(why, "crash stream size");
                memcpy(&m_crash, body.data(), sizeof(m_crash));
                m_hasCrash = true;
                break;
            case kStreamThreads:
                if (!readList(body, kMaxDumpThreads, &m_threads)) return fail(why, "thread stream size");
                break;
            case kStreamRangeList:
                if (!readList(body, kMaxDumpRanges, &m_rangeList)) return fail(why, "range list size");
                break;
            case kStreamMemoryStats:
                if (body.size() != sizeof(m_stats)) return fail(why, "memory statistics size");
                memcpy(&m_stats, body.data(), sizeof(m_stats));
                m_hasStats = true;
                break;
            case kStreamMemoryMap:
                // Kept as raw text; nothing in it is checked.
                m_memoryMap = body;
                break;
            case kStreamMemory: {
                if (!readList(body, kMaxDumpMemoryRanges, &m_memory)) return fail(why, "memory stream size");
                // Ranges may touch but not overlap: after 0x1000+0x1000 the next may start at
                // 0x2000, while 0x1800 is refused. readMemory depends on this ascending order.
                uint64_t previousEnd = 0;
                for (const DumpMemoryRange& r : m_memory) {
                    // Size 0 is refused along with wrapping ends, so below this line address +
                    // size is a true end greater than address.
                    if (r.size == 0 || r.address + r.size < r.address)
                        return fail(why, "a memory range wraps");
                    if (r.address < previousEnd)
                        return fail(why, "memory ranges overlap or are out of order");
                    if (r.dataOffset < sizeof(DumpHeader) || r.dataOffset > fileBytes ||
                        r.size > fileBytes - r.dataOffset)
                        return fail(why, "memory bytes lie outside the file");
                    previousEnd = r.address + r.size;
                }
                break;
            }
            case kStreamModules: {
                DumpListHeader list;
                if (body.size() < sizeof(list)) return fail(why, "module stream size");
                memcpy(&list, body.data(), sizeof(list));
                if (list.count > kMaxDumpModules) return fail(why, "too many modules");
                size_t at = sizeof(list);
                for (uint32_t i = 0; i < list.count; ++i) {
                    DumpModule m;
                    // `at` never exceeds body.size(), since each advance is checked beforehand;
                    // that keeps this subtraction and the one below from wrapping.
                    if (body.size() - at < sizeof(m)) return fail(why, "module record past its stream");
                    memcpy(&m, body.data() + at, sizeof(m));
                    at += sizeof(m);
                    if (m.pathBytes > kMaxDumpPathBytes || m.buildIdBytes > 128)
                        return fail(why, "module text size");
                    // Path and build id stand back to back and are padded together to a multiple
                    // of 8: 13 + 20 = 33 bytes take up 40.
                    const size_t texts = (size_t{m.pathBytes} + m.buildIdBytes + 7) & ~size_t{7};
                    if (body.size() - at < texts) return fail(why, "module texts past their stream");
                    DumpModuleRecord record{m.base, m.bytes, m.fileBytes, body.substr(at, m.pathBytes),
                                            body.substr(at + m.pathBytes, m.buildIdBytes)};
                    m_modules.push_back(std::move(record));
                    at += texts;
                }
                // The records must use up the stream exactly; trailing bytes mean that count and
                // contents disagree.
                if (at != body.size()) return fail(why, "module stream size");
                break;
            }
            default:
                // An unknown type is no error; its bytes stay available through streams().
                break;
        }
    }
    return true;
}

// Collects the bytes by walking the ranges upwards. With ranges 0x1000+0x1000 and 0x2000+0x1000, a
// read of 0x20 bytes at 0x1FF0 takes 0x10 from each. Size 0 succeeds with an empty `out`; after a
// false return `out` may hold the part before the gap.
bool CrashDumpReader::readMemory(uint64_t address, uint64_t size, std::string* out) const {
    out->clear();
    uint64_t at = address;
    const uint64_t end = address + size;
    if (end < address) return false;
    for (const DumpMemoryRange& r : m_memory) {
        if (at == end) break;
        if (r.address + r.size <= at) continue;
        // The ranges ascend, so the first one starting beyond `at` proves that no later one can
        // cover it.
        if (r.address > at) return false;
        const uint64_t take = std::min(end, r.address + r.size) - at;
        out->append(m_file, r.dataOffset + (at - r.address), take);
        at += take;
    }
    return at == end;
}

// No byte is counted twice, as parse refuses overlapping ranges.
uint64_t CrashDumpReader::memoryBytes() const {
    uint64_t total = 0;
    for (const DumpMemoryRange& r : m_memory) total += r.size;
    return total;
}

std::string describeDump(const CrashDumpReader& dump) {
    std::string out;
    char line[512];
    const DumpHeader& h = dump.header();
    snprintf(line, sizeof(line), "type 0x%x version %u streams %u%s\n", h.dumpType, h.version, h.streamCount,
             (h.flags & kDumpFlagCut) != 0 ? " (cut at its size cap)" : "");
    out += line;
    if (dump.hasSystem()) {
        const DumpSystemInfo& s = dump.system();
        snprintf(line, sizeof(line), "system: %s; cpu %s; %s; %u processors, page %u\n", s.osLine, s.cpuName,
                 s.machine, s.processorCount, s.pageBytes);
        out += line;
    }
    if (dump.hasCrash()) {
        const DumpCrashRecord& c = dump.crash();
        // The registers are in the order of glibc's x86-64 gregs, where index 16 is RIP and 15 is
        // RSP.
        snprintf(line, sizeof(line),
                 "crash: pid %u thread %u code %08X signal %d code %d fault 0x%016" PRIx64
                 " rip 0x%016" PRIx64 " rsp 0x%016" PRIx64 "\n",
                 c.processId, c.threadId, c.crashCode, c.signalNumber, c.signalCode, c.faultAddress,
                 c.registers[16], c.registers[15]);
        out += line;
    }
    for (const DumpThread& t : dump.threads()) {
        snprintf(
            line, sizeof(line), "thread %u%s%s%s rip 0x%016" PRIx64 " stack 0x%016" PRIx64 "+%" PRIu64 "\n",
            t.threadId, (t.flags & kThreadCrashing) != 0 ? " crashing" : "",
            (t.flags & kThreadRegisters) != 0 ? " registers" : "",
            (t.flags & kThreadStack) != 0 ? " stack" : "", t.registers[16], t.stackAddress, t.stackBytes);
        out += line;
    }
    for (const DumpModuleRecord& m : dump.modules()) {
        snprintf(line, sizeof(line), "module 0x%016" PRIx64 "+%" PRIx64 " ", m.base, m.bytes);
        // Path and build id are appended as strings, not through `line`, so a long path is not cut
        // at 512 bytes.
        out += line + m.path + " [" + m.buildId + "]\n";
    }
    snprintf(line, sizeof(line), "memory: %zu ranges, %" PRIu64 " bytes\n", dump.memory().size(),
             dump.memoryBytes());
    out += line;
    for (const DumpMemoryRange& r : dump.memory()) {
        snprintf(line, sizeof(line), "  0x%016" PRIx64 "+%" PRIx64 "\n", r.address, r.size);
        out += line;
    }
    snprintf(line, sizeof(line), "range list: %zu entries\n", dump.rangeList().size());
    out += line;
    if (dump.hasMemoryStats()) {
        const DumpMemoryStats& s = dump.memoryStats();
        snprintf(line, sizeof(line),
                 "memory stats: resident %" PRIu64 " virtual %" PRIu64 " private %" PRIu64 "\n", s.resident,
                 s.virtualBytes, s.privateBytes);
        out += line;
    }
    if (!dump.memoryMap().empty())
        out += "memory map: " + std::to_string(dump.memoryMap().size()) + " bytes\n";
    return out;
}

}  // namespace crashpost
