/*
 * Lists the descriptors a child shares with its parent by snapshotting both tables from /proc and
 * comparing them pair by pair. readTable fills one Entry per open descriptor; inheritedDescriptors
 * then picks kcmp or sameInode once for the whole run. The tables are not read atomically, so both
 * processes may go on opening and closing files meanwhile.
 */
#include "tests/peers/testbed/inherited_descriptors.h"

#include <dirent.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testbed {
namespace {

struct Entry {
    int fd;
    std::string target;
    struct stat info;
    // info holds real data only when this is true.
    bool statted;
};

bool readTable(pid_t pid, std::vector<Entry>& out, std::string& why) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        why = "cannot read " + folder + ": " + std::strerror(errno);
        return false;
    }
    // Reading our own table, the listing would include the descriptor opendir just made, so it is
    // skipped.
    const int own = pid == getpid() ? dirfd(dir) : -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        Entry entry{std::atoi(e->d_name), std::string(), {}, false};
        if (entry.fd == own) continue;
        const std::string link = folder + "/" + e->d_name;
        char target[512];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Closed between the listing and the look: not held.
        if (n < 0) continue;
        entry.target.assign(target, static_cast<size_t>(n));
        entry.statted = stat(link.c_str(), &entry.info) == 0;
        out.push_back(entry);
    }
    closedir(dir);
    return true;
}

// 0 means the same open file, a positive result a different one, -1 an error, which the matching
// loop takes as not shared.
long kcmpFiles(pid_t a, pid_t b, int fdA, int fdB) { return syscall(SYS_kcmp, a, b, KCMP_FILE, fdA, fdB); }

bool sameInode(const Entry& a, const Entry& b) {
    if (!a.statted || !b.statted) return false;
    const bool kind =
        S_ISSOCK(a.info.st_mode) || S_ISFIFO(a.info.st_mode) || a.target.rfind("/memfd:", 0) == 0;
    return kind && a.info.st_dev == b.info.st_dev && a.info.st_ino == b.info.st_ino;
}

}  // namespace

bool inheritedDescriptors(pid_t parent, pid_t child, std::vector<ForeignDescriptor>& found, std::string& why,
                          DescriptorMatch match) {
    found.clear();
    std::vector<Entry> parentTable, childTable;
    if (!readTable(parent, parentTable, why) || !readTable(child, childTable, why)) return false;
    // kcmp allowed at all? Asked once of the child's first descriptor.
    bool useKcmp = match == DescriptorMatch::kBest;
    if (useKcmp && !childTable.empty()) {
        errno = 0;
        // Comparing a descriptor with itself should give 0, so these errors mean kcmp is refused
        // or missing; others, such as EBADF for one just closed, leave it in use.
        if (kcmpFiles(child, child, childTable.front().fd, childTable.front().fd) < 0 &&
            (errno == ENOSYS || errno == EPERM || errno == EACCES))
            useKcmp = false;
    }
    for (const Entry& mine : childTable) {
        if (mine.fd <= 2 || mine.target.rfind(kHandOffBlockTarget, 0) == 0) continue;
        for (const Entry& theirs : parentTable) {
            const bool shared =
                useKcmp ? kcmpFiles(child, parent, mine.fd, theirs.fd) == 0 : sameInode(mine, theirs);
            if (shared) {
                found.push_back({mine.fd, mine.target});
                // One match is enough: a child descriptor is reported once even if the parent
                // holds duplicates.
                break;
            }
        }
    }
    return true;
}

}  // namespace testbed
