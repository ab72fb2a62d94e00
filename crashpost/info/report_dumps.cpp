/*
 * Deletes crash dump files from a folder, either all that it lists or all but those of the newest
 * reports. Both entry points open the folder, list its dumps, choose which to delete, unlink them
 * and return how many went; a folder that cannot be opened gives 0. Listing and deleting work from
 * one open descriptor, so they stay on the same folder even if its path is renamed meanwhile.
 * Dumps whose names differ only in the suffix form one report and are kept or chosen for deletion
 * together.
 */
#include "crashpost/info/report_dumps.h"

#include "crashpost/base/tool_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";
// Longest first: "MidDump.dmp" also ends in ".dmp".
constexpr const char* kDumpSuffixes[] = {"FullDump.dmp", "MidDump.dmp", ".dmp"};

struct DumpFile {
    std::string name;
    std::string report;  // the name without its dump suffix
    struct timespec modified;
};

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    // Strictly longer, so that a report name is never empty: a file named just "MidDump.dmp" falls
    // through to ".dmp" and belongs to report "MidDump".
    return text.size() > n && text.compare(text.size() - n, n, suffix) == 0;
}

bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The dumps of `dirFd` that are this user's regular files.
std::vector<DumpFile> listDumps(int dirFd) {
    std::vector<DumpFile> dumps;
    // closedir also closes the descriptor under the stream, so the stream gets a copy and dirFd
    // stays usable for fstatat here and unlinkat later. The two share one read position, so
    // listing again needs a fresh open or a rewind.
    const int listFd = dup(dirFd);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) close(listFd);
        return dumps;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const char* suffix = nullptr;
        for (const char* s : kDumpSuffixes) {
            if (endsWith(name, s)) {
                suffix = s;
                break;
            }
        }
        if (suffix == nullptr) continue;
        struct stat info;
        if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != geteuid())
            continue;
        dumps.push_back({name, name.substr(0, name.size() - strlen(suffix)), info.st_mtim});
    }
    closedir(dir);
    return dumps;
}

// The pointers refer to the caller's vector, which must stay unchanged meanwhile. A dump already
// gone is neither counted nor logged; other failures are logged and the rest still tried.
size_t removeAll(int dirFd, const std::vector<const DumpFile*>& dumps) {
    size_t removed = 0;
    for (const DumpFile* d : dumps) {
        if (unlinkat(dirFd, d->name.c_str(), 0) == 0)
            ++removed;
        else if (errno != ENOENT)
            Log(kTag, "cannot remove the dump %s: %s", d->name.c_str(), strerror(errno));
    }
    return removed;
}

int openFolder(const std::string& folder) {
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

size_t RemoveReportDumps(const std::string& folder) {
    const int dirFd = openFolder(folder);
    if (dirFd < 0) return 0;
    const std::vector<DumpFile> dumps = listDumps(dirFd);
    std::vector<const DumpFile*> all;
    for (const DumpFile& d : dumps) all.push_back(&d);
    const size_t removed = removeAll(dirFd, all);
    close(dirFd);
    if (removed > 0) Log(kTag, "the report went: %zu dump files removed", removed);
    return removed;
}

size_t KeepNewestReportDumps(const std::string& folder, size_t reports) {
    const int dirFd = openFolder(folder);
    if (dirFd < 0) return 0;
    const std::vector<DumpFile> dumps = listDumps(dirFd);
    // Each report's newest dump tells its age.
    std::map<std::string, struct timespec> newest;
    for (const DumpFile& d : dumps) {
        auto at = newest.find(d.report);
        // With `reports` 1, a report "a" with dumps of times 10 and 50 and a report "b" with one
        // of 30 give a=50 and b=30: both dumps of "a" stay, even the one of 10, and that of "b"
        // goes.
        if (at == newest.end() || newer(d.modified, at->second)) newest[d.report] = d.modified;
    }
    std::vector<std::pair<std::string, struct timespec>> order(newest.begin(), newest.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (newer(a.second, b.second)) return true;
        if (newer(b.second, a.second)) return false;
        // Equal times fall back to the name, greater first, so the choice does not depend on the
        // order readdir gave.
        return a.first > b.first;
    });
    std::vector<std::string> kept;
    // With `reports` 0 nothing is kept, so all listed dumps are up for removal.
    for (size_t i = 0; i < order.size() && i < reports; ++i) kept.push_back(order[i].first);
    std::vector<const DumpFile*> old;
    for (const DumpFile& d : dumps)
        if (std::find(kept.begin(), kept.end(), d.report) == kept.end()) old.push_back(&d);
    const size_t removed = removeAll(dirFd, old);
    close(dirFd);
    if (removed > 0)
        Log(kTag, "the report did not go: %zu dump files of older reports removed, %zu reports kept", removed,
            kept.size());
    return removed;
}

}  // namespace crashpost
