/*
 * Turns a guard name into a file path in a per-user folder and takes a non-blocking exclusive
 * flock on it. instanceLockPath chooses the folder before it cleans the name, and an empty name or
 * an unusable folder gives an empty path. tryInstanceLock then returns the open descriptor, and
 * the caller holds the lock for as long as it stays open.
 */
#include "platform/instance/instance_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::platform {

namespace {

bool isPrivateFolder(const std::string& path) {
    struct stat info;
    // lstat reports a symbolic link at the final name as a link, so it fails S_ISDIR.
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder of the lock files, or "" when there is no safe one.
std::string lockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && isPrivateFolder(runtime)) return runtime;
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    std::string folder = base + "/morva-" + std::to_string(geteuid());
    // EEXIST is normal after the first run; the check below then judges old and new folders alike.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return isPrivateFolder(folder) ? folder : std::string();
}

std::string lockFileName(std::string name) {
    // At most one prefix is cut: "Global\Local\x" becomes "Local_x.lock".
    for (const char* prefix : {"Global\\", "Local\\"}) {
        std::string p(prefix);
        if (name.compare(0, p.size(), p) == 0) {
            name.erase(0, p.size());
            break;
        }
    }
    std::string file;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_' || c == '{' || c == '}';
        file += plain ? c : '_';
    }
    return file + ".lock";
}

}  // namespace

std::string instanceLockPath(const std::string& name) {
    if (name.empty()) return std::string();
    std::string folder = lockFolder();
    return folder.empty() ? std::string() : folder + "/" + lockFileName(name);
}

int tryInstanceLock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kInstanceLockFailed;
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return fd;
    // errno is read before close, which may overwrite it.
    bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? kInstanceLockHeld : kInstanceLockFailed;
}

}  // namespace morva::platform
