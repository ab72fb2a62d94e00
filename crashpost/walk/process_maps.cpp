/*
 * Turns the text of a maps file into a sorted list of address ranges, folds those into one module
 * per file with code, and reads build ids straight out of ELF files. Text flows from readMapsText
 * into parseMaps; the resulting vector feeds findMapping and modulesFromMaps, whose own sorted
 * result feeds findModule. Both lookups are binary searches and depend on that sorting. Failures
 * surface as an empty string, a null pointer or a skipped entry, not as an error code.
 */
#include "crashpost/walk/process_maps.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace crashpost {
namespace {

// Notes of one segment read at most; a build id note is a few dozen bytes.
constexpr size_t kMaxNoteBytes = 64 * 1024;
// Each header costs readElfBuildId one pread, so this bounds the reads a single file can cause.
constexpr uint16_t kMaxProgramHeaders = 4096;

// Stops at the first character that is no digit and leaves `at` there, so parseLine can chain the
// calls. Sixteen digits fill 64 bits; a seventeenth fails the parse instead of pushing the top
// digit out.
bool parseHex(const char*& at, const char* end, uint64_t* value) {
    uint64_t v = 0;
    const char* start = at;
    while (at < end) {
        char c = *at;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) break;
        if (at - start >= 16) return false;
        v = (v << 4) | static_cast<uint64_t>(digit);
        ++at;
    }
    *value = v;
    return at > start;
}

// Nineteen digits at most: 9999999999999999999 still fits 64 bits, while a twentieth digit could
// overflow.
bool parseDecimal(const char*& at, const char* end, uint64_t* value) {
    uint64_t v = 0;
    const char* start = at;
    while (at < end && *at >= '0' && *at <= '9') {
        if (at - start >= 19) return false;
        v = v * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
    }
    *value = v;
    return at > start;
}

bool expect(const char*& at, const char* end, char c) {
    if (at >= end || *at != c) return false;
    ++at;
    return true;
}

void skipBlanks(const char*& at, const char* end) {
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
}

bool parseLine(const char* at, const char* end, MapEntry* entry) {
    uint64_t devMajor = 0, devMinor = 0;
    if (!parseHex(at, end, &entry->start) || !expect(at, end, '-') || !parseHex(at, end, &entry->end))
        return false;
    // Refusing empty and backwards ranges lets the code after parsing rely on end > start.
    if (entry->end <= entry->start) return false;
    skipBlanks(at, end);
    // The four flags are indexed directly below, so a shorter rest has to be turned away first.
    if (end - at < 4) return false;
    entry->readable = at[0] == 'r';
    entry->writable = at[1] == 'w';
    entry->executable = at[2] == 'x';
    entry->isPrivate = at[3] == 'p';
    at += 4;
    skipBlanks(at, end);
    if (!parseHex(at, end, &entry->offset)) return false;
    skipBlanks(at, end);
    if (!parseHex(at, end, &devMajor) || !expect(at, end, ':') || !parseHex(at, end, &devMinor)) return false;
    skipBlanks(at, end);
    if (!parseDecimal(at, end, &entry->inode)) return false;
    skipBlanks(at, end);
    // Takes the whole rest of the line, because a path may contain blanks; with nothing left the
    // path is empty.
    entry->path.assign(at, static_cast<size_t>(end - at));
    return true;
}

// pread may deliver less than asked, so the loop resumes at offset + done. Reaching the end of the
// file early is a failure, and `out` may then be partly filled.
bool readExact(int fd, uint64_t offset, void* out, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n =
            pread(fd, static_cast<char*>(out) + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string buildIdInNotes(const std::vector<unsigned char>& notes) {
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr header;
        memcpy(&header, notes.data() + at, sizeof(header));
        at += sizeof(header);
        // Name and descriptor are each padded to four bytes: 5 becomes 8, 20 stays 20. Widening to
        // 64 bits first keeps a size near 2^32 from wrapping to a small one.
        const uint64_t nameBytes = (uint64_t{header.n_namesz} + 3) & ~uint64_t{3};
        const uint64_t descBytes = (uint64_t{header.n_descsz} + 3) & ~uint64_t{3};
        // Comparing against the bytes that remain, name first, means neither subtraction can
        // underflow.
        if (nameBytes > notes.size() - at || descBytes > notes.size() - at - nameBytes) return std::string();
        // Note types are numbered per owner, so the type means a build id only together with the
        // name; the four bytes compared include its terminating NUL.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            memcmp(notes.data() + at, "GNU", 4) == 0) {
            const unsigned char* desc = notes.data() + at + nameBytes;
            std::string hex;
            char digits[3];
            // At most 64 descriptor bytes are converted, giving up to 128 digits.
            for (uint32_t i = 0; i < header.n_descsz && i < 64; ++i) {
                snprintf(digits, sizeof(digits), "%02x", desc[i]);
                hex += digits;
            }
            return hex;
        }
        at += nameBytes + descBytes;
    }
    return std::string();
}

}  // namespace

std::vector<MapEntry> parseMaps(const std::string& text) {
    std::vector<MapEntry> maps;
    size_t start = 0;
    // The cap counts entries kept, so skipped lines do not use it up.
    while (start < text.size() && maps.size() < kMaxMapEntries) {
        size_t stop = text.find('\n', start);
        if (stop == std::string::npos) stop = text.size();
        MapEntry entry;
        if (parseLine(text.data() + start, text.data() + stop, &entry)) maps.push_back(std::move(entry));
        start = stop + 1;
    }
    // findMapping searches by start and needs this order; entries with equal starts keep their
    // order in the text.
    std::stable_sort(maps.begin(), maps.end(),
                     [](const MapEntry& a, const MapEntry& b) { return a.start < b.start; });
    return maps;
}

std::string readMapsText(uint32_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/maps";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text;
    char chunk[65536];
    // Reads until end of file because procfs reports no useful size up front. An error midway
    // keeps the text gathered so far.
    while (text.size() < kMaxMapsTextBytes) {
        ssize_t n = read(fd, chunk, std::min(sizeof(chunk), kMaxMapsTextBytes - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::vector<MapEntry> readProcessMaps(uint32_t pid) { return parseMaps(readMapsText(pid)); }

// upper_bound yields the first entry starting above the address, so only the one before it can
// hold the address. With 0x1000-0x2000 and 0x5000-0x6000, 0x2000 picks the first entry and fails
// its end check, giving null. The pointer refers into `maps` and lasts only while that vector is
// unchanged.
const MapEntry* findMapping(const std::vector<MapEntry>& maps, uint64_t address) {
    auto it = std::upper_bound(maps.begin(), maps.end(), address,
                               [](uint64_t a, const MapEntry& e) { return a < e.start; });
    if (it == maps.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

std::vector<ModuleInfo> modulesFromMaps(const std::vector<MapEntry>& maps, bool readFiles) {
    struct Span {
        uint64_t base = UINT64_MAX;
        uint64_t end = 0;
        bool executable = false;
    };
    std::map<std::string, Span> files;
    for (const MapEntry& e : maps) {
        if (e.inode == 0 || e.path.empty() || e.path[0] != '/') continue;
        Span& span = files[e.path];
        // The Span defaults are the extremes, so the first mapping of a file replaces both through
        // min and max.
        span.base = std::min(span.base, e.start);
        span.end = std::max(span.end, e.end);
        span.executable = span.executable || e.executable;
    }
    std::vector<ModuleInfo> modules;
    for (const auto& f : files) {
        // Tested per file, not per mapping: a read-only mapping below the code still sets the
        // module's base.
        if (!f.second.executable) continue;
        ModuleInfo m;
        m.base = f.second.base;
        m.end = f.second.end;
        m.path = f.first;
        if (readFiles) {
            m.buildId = readElfBuildId(m.path);
            struct stat info;
            if (stat(m.path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                m.fileSize = static_cast<uint64_t>(info.st_size);
        }
        modules.push_back(std::move(m));
    }
    // The map iterates by path, while findModule needs ascending bases.
    std::sort(modules.begin(), modules.end(),
              [](const ModuleInfo& a, const ModuleInfo& b) { return a.base < b.base; });
    return modules;
}

// A module spans from its lowest to its highest mapping, so an address in a gap between them
// counts as inside.
const ModuleInfo* findModule(const std::vector<ModuleInfo>& modules, uint64_t address) {
    auto it = std::upper_bound(modules.begin(), modules.end(), address,
                               [](uint64_t a, const ModuleInfo& m) { return a < m.base; });
    if (it == modules.begin()) return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

std::string readElfBuildId(const std::string& path) {
    // Non-blocking: the path may have been replaced by a FIFO since it was mapped.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    std::string id;
    struct stat info;
    Elf64_Ehdr header;
    // The order matters: header fields are looked at only after the full header was read, and
    // fstat examines the very file that was opened.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readExact(fd, 0, &header, sizeof(header)) &&
        memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum <= kMaxProgramHeaders) {
        const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
        for (uint16_t i = 0; i < header.e_phnum && id.empty(); ++i) {
            Elf64_Phdr ph;
            const uint64_t at = header.e_phoff + uint64_t{i} * sizeof(Elf64_Phdr);
            // Later headers lie further on in the file, so one past its end ends the search; an
            // unsuitable note segment below is merely skipped.
            if (at < header.e_phoff || at + sizeof(ph) > fileBytes || !readExact(fd, at, &ph, sizeof(ph)))
                break;
            if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNoteBytes) continue;
            if (ph.p_offset > fileBytes || ph.p_filesz > fileBytes - ph.p_offset) continue;
            std::vector<unsigned char> notes(ph.p_filesz);
            if (readExact(fd, ph.p_offset, notes.data(), notes.size())) id = buildIdInNotes(notes);
        }
    }
    close(fd);
    return id;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, which returns the whole string.
std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string fileNameWithoutExtension(const std::string& path) {
    std::string name = fileNameOf(path);
    size_t dot = name.rfind('.');
    // A leading dot is kept, so ".profile" does not become an empty name.
    if (dot != std::string::npos && dot != 0) name.erase(dot);
    return name;
}

}  // namespace crashpost
