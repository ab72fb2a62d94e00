#include "crashpost/detail/detail_archive.h"

#include "crashpost/base/tool_logger.h"
#include "crashpost/detail/zip_builder.h"
#include "crashpost/dump/dump_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <set>
#include <utility>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";

// What the program's settings hold where a name's bytes were not UTF-8.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";
// The longest extension a cut name keeps.
constexpr size_t kMaxKeptExtensionBytes = 32;

// What the archive has read so far, against its total bound.
struct ArchiveBudget {
    uint64_t total = 0;
    uint64_t used = 0;
    uint64_t left() const { return total - used; }
};

// The longest start of `text` within `bytes` that cuts no UTF-8 character.
std::string cutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// `name` split before its extension (its last ".", not a leading one, and
// short enough to keep).
std::pair<std::string, std::string> splitExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxKeptExtensionBytes) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// `stem` + `tag` + `extension` within kMaxArchiveEntryNameBytes, the stem
// cut as needed.
std::string fitName(const std::string& stem, const std::string& tag, const std::string& extension) {
    const size_t room = kMaxArchiveEntryNameBytes - tag.size() - extension.size();
    return cutUtf8(stem, room) + tag + extension;
}

// One entry per name: readers keep the last of two entries of one name, so
// a later file would hide an earlier one (an extra file named like the
// report's dump, say). The report's own names are reserved for its own
// entries; any other name already taken gets "-2", "-3", ... before its
// extension.
class EntryNames {
public:
    void reserve(const std::string& name) { m_reserved.insert(name); }
    // The entry name for `name`, taken from here on.
    std::string take(const std::string& name, bool own) {
        if (own || (m_reserved.count(name) == 0 && m_taken.count(name) == 0)) {
            m_taken.insert(name);
            return name;
        }
        const auto parts = splitExtension(name);
        for (size_t n = 2;; ++n) {
            const std::string candidate = fitName(parts.first, "-" + std::to_string(n), parts.second);
            if (m_reserved.count(candidate) == 0 && m_taken.count(candidate) == 0) {
                m_taken.insert(candidate);
                return candidate;
            }
        }
    }

private:
    std::set<std::string> m_reserved;
    std::set<std::string> m_taken;
};

// Adds `path` under the entry name of `name` (one of the report's own
// entries when `own`); `quietWhenMissing` skips a missing file without a
// line.
void addFile(CZipBuilder& zip, ArchiveBudget& budget, EntryNames& names, const std::string& path,
             const std::string& name, bool own, bool internalMode, bool quietWhenMissing) {
    struct stat named;
    if (lstat(path.c_str(), &named) != 0) {
        if (quietWhenMissing && errno == ENOENT) {
            // Bytes of its name were lost before it reached the settings.
            if (path.find(kReplacementCharacter) != std::string::npos)
                Log(kTag, "add zip. name not UTF-8, file cannot be read, [%s]", path.c_str());
            return;
        }
        Log(kTag, "add zip. open file fail err [%lu], [%s]", static_cast<unsigned long>(errno), path.c_str());
        return;
    }
    // A link, a pipe or a device is no file the program wrote for us, and
    // reading one may never end.
    if (!S_ISREG(named.st_mode)) {
        Log(kTag, "add zip. not a regular file, [%s]", path.c_str());
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        Log(kTag, "add zip. open file fail err [%lu], [%s]", static_cast<unsigned long>(errno), path.c_str());
        return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != named.st_dev ||
        info.st_ino != named.st_ino) {
        Log(kTag, "add zip. not a regular file, [%s]", path.c_str());
        close(fd);
        return;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxArchiveFileBytes && !internalMode) {
        Log(kTag, "add zip. file size over 5M, [%s]", path.c_str());
        close(fd);
        return;
    }
    const uint64_t fileBound = internalMode ? kMaxInternalArchiveFileBytes : kMaxArchiveFileBytes;
    const uint64_t claimed = std::min<uint64_t>(static_cast<uint64_t>(info.st_size), fileBound);
    if (claimed > budget.left()) {
        Log(kTag, "add zip. archive full (%" PRIu64 " of %" PRIu64 " bytes), left out [%s]", budget.used,
            budget.total, path.c_str());
        close(fd);
        return;
    }
    // Read up to the bound whatever the size said: the file may grow
    // meanwhile, and a sparse one may claim terabytes.
    const uint64_t bound = std::min(fileBound, budget.left());
    std::string data;
    data.reserve(static_cast<size_t>(claimed));
    char piece[65536];
    bool more = false;
    for (;;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(piece), bound - data.size()));
        // At the bound, one byte tells whether anything is left.
        ssize_t n = read(fd, piece, want == 0 ? 1 : want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (want == 0) {
            more = true;
            break;
        }
        data.append(piece, static_cast<size_t>(n));
    }
    close(fd);
    if (data.empty()) return;
    if (more && bound < fileBound) {
        // It grew past what the archive has left: a cut here would be the
        // total's, not the file's.
        Log(kTag, "add zip. archive full (%" PRIu64 " of %" PRIu64 " bytes), left out [%s]", budget.used,
            budget.total, path.c_str());
        return;
    }
    std::string entry = ArchiveEntryName(name);
    if (more) {
        const auto parts = splitExtension(entry);
        entry = fitName(parts.first, parts.second, kCutEntrySuffix);
        Log(kTag, "add zip. file cut at %" PRIu64 " bytes, [%s]", bound, path.c_str());
    }
    entry = names.take(entry, own);
    if (zip.addEntry(entry, data)) {
        budget.used += data.size();
        Log(kTag, "add zip success. [%s]", path.c_str());
    }
}

}  // namespace

std::string ArchiveEntryName(const std::string& name) {
    std::string entry;
    entry.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte == '.' && i + 1 < name.size() && name[i + 1] == '.') {
            entry += "__";
            ++i;
        } else if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\' || byte == ':') {
            entry += '_';
        } else {
            entry += name[i];
        }
    }
    if (entry.empty()) return "file";
    if (entry.size() <= kMaxArchiveEntryNameBytes) return entry;
    const auto parts = splitExtension(entry);
    return fitName(parts.first, "", parts.second);
}

std::string BuildDetailArchive(CCrashPostInfo& info, uint32_t dumpType, CLogListThread* logList,
                               const DetailArchiveWaits& waits) {
    const tagCrashPostInfo* block = info.block();
    const uint64_t offset = block != nullptr ? block->logCallbackOffset : 0;
    Log(kTag, "GetLogInfo, dwGetLogInfoOff=%" PRIu64, offset);
    if (offset > 1 && !info.logCallbackModule().empty()) {
        Log(kTag,
            "GetLogInfo of %s is not called: the tool runs no code of the crashed process; "
            "the archive is built without it",
            info.logCallbackModule().c_str());
    }
    const std::string app = info.appName();
    const bool internal = info.internalMode();
    CZipBuilder zip;
    ArchiveBudget budget;
    budget.total = internal ? kMaxInternalArchiveTotalBytes : kMaxArchiveTotalBytes;
    EntryNames names;
    for (const char* suffix : {"MidDump.dmp", ".dmp", ".txt", "FMD5.txt"})
        names.reserve(ArchiveEntryName(app + suffix));
    if (dumpType == kDumpTypeMid) {
        addFile(zip, budget, names, info.midDumpPath(), app + "MidDump.dmp", true, internal, false);
    } else {
        addFile(zip, budget, names, info.miniDumpPath(), app + ".dmp", true, internal, false);
    }
    addFile(zip, budget, names, info.reportTextPath(), app + ".txt", true, internal, false);
    if (logList != nullptr && logList->started())
        logList->waitForEnd(waits.logListWaitMs, waits.logListStopWaitMs);
    addFile(zip, budget, names, info.logListPath(), app + "FMD5.txt", true, internal, true);
    const std::string& extra = info.extRptFile();
    size_t start = 0;
    while (start <= extra.size()) {
        size_t at = extra.find(';', start);
        if (at == std::string::npos) at = extra.size();
        const std::string path = extra.substr(start, at - start);
        if (!path.empty())
            addFile(zip, budget, names, path, path.substr(path.rfind('/') + 1), false, internal, true);
        start = at + 1;
    }
    std::string archive = zip.finish();
    if (archive.size() >= kArchiveWarnBytes)
        Log(kTag, "detail2 over FILE_MAX_SIZE %lu %08X", static_cast<unsigned long>(archive.size()),
            static_cast<unsigned>(archive.size()));
    return archive;
}

}  // namespace crashpost
