#include "gamelink/debug/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cg::client::debug {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Nobody but root and this user can add, remove or rename entries in it.
bool guardedFolder(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ownClosedFolder(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int failWith(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

// Opens `name` in the folder `parent` as a folder, making it when missing.
// A link is followed only when `parentGuarded`.
int openPart(int parent, const char* name, bool parentGuarded) {
    int fd = openat(parent, name, kOpenFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
        fd = openat(parent, name, kOpenFlags | O_NOFOLLOW);
    }
    if (fd >= 0) return fd;
    const int openError = errno;
    if (openError != ELOOP && openError != ENOTDIR) return -1;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(st.st_mode)) return failWith(-1, ENOTDIR);
    if (!parentGuarded) return failWith(-1, ELOOP);
    return openat(parent, name, kOpenFlags);
}

}  // namespace

int openPrivateFolder(const std::string& folder) {
    if (folder.empty()) return failWith(-1, EINVAL);
    int current = open(folder[0] == '/' ? "/" : ".", kOpenFlags);
    if (current < 0) return -1;
    struct stat st;
    if (fstat(current, &st) != 0) return failWith(current, errno);
    bool guarded = guardedFolder(st);

    size_t pos = 0;
    while (pos < folder.size()) {
        size_t end = folder.find('/', pos);
        if (end == std::string::npos) end = folder.size();
        const std::string name = folder.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;

        const int next = openPart(current, name.c_str(), guarded);
        if (next < 0) return failWith(current, errno);
        close(current);
        current = next;
        if (fstat(current, &st) != 0) return failWith(current, errno);
        if (!S_ISDIR(st.st_mode)) return failWith(current, ENOTDIR);
        // In a shared folder anyone may have made this one ahead of us
        // (even in the moment between our mkdir and open): it must be ours.
        if (!guarded && !ownClosedFolder(st)) return failWith(current, EPERM);
        guarded = guardedFolder(st);
    }
    return current;
}

}  // namespace cg::client::debug
