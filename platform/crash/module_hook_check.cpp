#include "platform/crash/module_hook_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morva::platform::crash {
namespace {

// Room for a maps line with the longest path (PATH_MAX) and its fields.
char g_mapsBuffer[16 * 1024];
// The file's bytes of one step of the comparison.
unsigned char g_fileChunk[64 * 1024];

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// At least one digit, no more than 64 bits of them.
bool parseNumber(const char** at, int base, uint64_t* value) {
    const char* p = *at;
    uint64_t result = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        const int d = hexDigit(*p);
        if (d < 0 || d >= base) break;
        if (result > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (digits == 0) return false;
    *at = p;
    *value = result;
    return true;
}

bool expect(const char** at, char c) {
    if (**at != c) return false;
    ++*at;
    return true;
}

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

bool parseCodeSegment(const char* line, CodeSegment* segment) {
    // "start-end perms offset major:minor inode   path"
    const char* p = line;
    uint64_t start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
    if (!parseNumber(&p, 16, &start) || !expect(&p, '-') || !parseNumber(&p, 16, &end) || !expect(&p, ' '))
        return false;
    const char* perms = p;
    for (int i = 0; i < 4; ++i)
        if (p[i] == '\0') return false;
    p += 4;
    if (!expect(&p, ' ') || !parseNumber(&p, 16, &offset) || !expect(&p, ' ') ||
        !parseNumber(&p, 16, &major) || !expect(&p, ':') || !parseNumber(&p, 16, &minor) ||
        !expect(&p, ' ') || !parseNumber(&p, 10, &inode))
        return false;
    while (*p == ' ') ++p;
    if (perms[0] != 'r' || perms[1] != '-' || perms[2] != 'x' || *p != '/' || end <= start) return false;
    *segment = CodeSegment{start, end, offset, inode, p};
    return true;
}

bool forEachCodeSegment(CodeSegmentVisitor visit, void* context) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t held = 0;        // bytes of an unfinished line at the buffer's start
    bool overlong = false;  // the rest of a line that did not fit is being dropped
    for (;;) {
        const ssize_t n = read(fd, g_mapsBuffer + held, sizeof(g_mapsBuffer) - 1 - held);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        char* line = g_mapsBuffer;
        char* const filled = g_mapsBuffer + held;
        while (char* newline = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(filled - line)))) {
            *newline = '\0';
            CodeSegment segment;
            if (!overlong && parseCodeSegment(line, &segment) && !visit(segment, context)) {
                close(fd);
                return true;
            }
            overlong = false;
            line = newline + 1;
        }
        held = static_cast<size_t>(filled - line);
        if (held == sizeof(g_mapsBuffer) - 1) {
            overlong = true;
            held = 0;
        } else {
            memmove(g_mapsBuffer, line, held);
        }
    }
    close(fd);
    return true;
}

int openSegmentFile(const CodeSegment& segment) {
    // Non-blocking: a FIFO put in a module's place must not hold the report.
    const int fd = open(segment.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_ino) != segment.inode) {
        close(fd);
        return -1;
    }
    return fd;
}

int openPageMap() { return open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC); }

namespace {

// pagemap entry bits (Documentation/admin-guide/mm/pagemap.rst).
constexpr uint64_t kPagePresent = uint64_t{1} << 63;
constexpr uint64_t kPageSwapped = uint64_t{1} << 62;
constexpr uint64_t kPageFileOrShared = uint64_t{1} << 61;

// pagemap entries of one step of the search for private pages.
uint64_t g_pageEntries[8 * 1024];

uint64_t pageBytes() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Whether the page can hold bytes other than its file's: a private copy
// (present and anonymous, or swapped out). A page of the page cache is the
// file, and one that was never touched would be read from it.
bool mayDiffer(uint64_t entry) {
    return (entry & kPageSwapped) != 0 || ((entry & kPagePresent) != 0 && (entry & kPageFileOrShared) == 0);
}

// The first stretch of pages in [from, to) that may differ from the file,
// in `*first` and `*last` (page-aligned, at most one step of entries long).
// False when there is none. Without a pagemap, or when it cannot be read,
// the whole rest may differ.
bool nextStretchThatMayDiffer(int pageMap, uint64_t from, uint64_t to, uint64_t* first, uint64_t* last) {
    const uint64_t page = pageBytes();
    while (from < to) {
        const uint64_t pages = std::min<uint64_t>((to - from + page - 1) / page,
                                                  sizeof(g_pageEntries) / sizeof(g_pageEntries[0]));
        ssize_t got = -1;
        if (pageMap >= 0) {
            do {
                got = pread(pageMap, g_pageEntries, pages * sizeof(uint64_t),
                            static_cast<off_t>(from / page * sizeof(uint64_t)));
            } while (got < 0 && errno == EINTR);
        }
        if (got < static_cast<ssize_t>(sizeof(uint64_t))) {
            *first = from;
            *last = to;
            return true;
        }
        const uint64_t read = static_cast<uint64_t>(got) / sizeof(uint64_t);
        uint64_t i = 0;
        while (i < read && !mayDiffer(g_pageEntries[i])) ++i;
        if (i < read) {
            uint64_t j = i;
            while (j < read && mayDiffer(g_pageEntries[j])) ++j;
            *first = from + i * page;
            *last = std::min(to, from + j * page);
            return true;
        }
        from += read * page;
    }
    return false;
}

// Runs of differing bytes, found piece by piece in address order.
class RunFinder {
public:
    RunFinder(HookCheckBudget* budget, DifferingRunSink sink, void* context)
        : m_budget(budget), m_sink(sink), m_context(context) {}

    // Compares `bytes` bytes at `address` with `file`; false: stop.
    bool compare(uint64_t address, const unsigned char* file, size_t bytes) {
        const auto* memory = reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(address));
        size_t i = 0;
        while (i < bytes) {
            if (!m_inRun) {
                // Whole words while they agree: nearly all of the work.
                while (i + 8 <= bytes && load64(memory + i) == load64(file + i)) i += 8;
                while (i < bytes && memory[i] == file[i]) ++i;
                if (i == bytes) break;
                m_inRun = true;
                m_runStart = address + i;
            } else {
                while (i < bytes && memory[i] != file[i]) ++i;
                if (i == bytes) break;
                if (!end(address + i)) return false;
            }
        }
        return true;
    }
    // The bytes from `address` on agree (or are not compared): an open run
    // ends there. False: stop.
    bool end(uint64_t address) {
        if (!m_inRun) return true;
        m_inRun = false;
        if (m_budget->runsLeft == 0) return false;
        --m_budget->runsLeft;
        return m_sink(m_runStart, address - m_runStart, m_context) && m_budget->runsLeft > 0;
    }

private:
    HookCheckBudget* m_budget;
    DifferingRunSink m_sink;
    void* m_context;
    bool m_inRun = false;
    uint64_t m_runStart = 0;
};

}  // namespace

bool checkModuleHooks(const CodeSegment& segment, int fd, int pageMap, HookCheckBudget* budget,
                      DifferingRunSink sink, void* context) {
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size <= 0) return true;
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    if (segment.fileOffset >= fileBytes) return true;
    // Pages of the mapping past the file's end are not the file's (and fault when read).
    const uint64_t end =
        segment.start + std::min(segment.end - segment.start, fileBytes - segment.fileOffset);

    RunFinder runs(budget, sink, context);
    uint64_t at = segment.start;
    uint64_t first = 0, last = 0;
    while (at < end && budget->bytesLeft > 0 && nextStretchThatMayDiffer(pageMap, at, end, &first, &last)) {
        if (first != at && !runs.end(at)) return false;
        at = first;
        while (at < last && budget->bytesLeft > 0) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>({sizeof(g_fileChunk), last - at, budget->bytesLeft}));
            const ssize_t got =
                pread(fd, g_fileChunk, want, static_cast<off_t>(segment.fileOffset + (at - segment.start)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return runs.end(at) && budget->bytesLeft > 0;
            const size_t n = static_cast<size_t>(got);
            budget->bytesLeft -= n;
            if (!runs.compare(at, g_fileChunk, n)) return false;
            at += n;
        }
    }
    return runs.end(at) && budget->bytesLeft > 0;
}

}  // namespace morva::platform::crash
