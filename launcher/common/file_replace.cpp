/*
 * Replaces a file by writing a synced temporary beside it and renaming that over the target,
 * optionally keeping the old file under a backup name. replace runs the steps in a fixed order:
 * temporary, backup, rename, folder sync. The helpers report failure through errno, which is saved
 * before any cleanup call can overwrite it. removeStaleTemporaries finds leftovers by the same
 * name pattern that writeTemporary uses.
 */
#include "launcher/common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace MORVA {
namespace Common {
namespace FileReplace {
namespace {

namespace fs = std::filesystem;

// A single write may take only part of the data, so the loop goes on from `done`. A return of 0
// sets no errno, so EIO is put there to give callers a reason.
bool writeWhole(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `content` to a new temporary file beside `path`; its name in `temp`.
bool writeTemporary(const fs::path& path, const char* data, size_t size, mode_t mode, std::string& temp) {
    std::string pattern = path.string() + kTempSuffix + "XXXXXX";
    // mkstemp writes the chosen name over the six X characters, so it needs a writable,
    // NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    temp = name.data();
    // mkstemp creates the file with owner-only access, hence the fchmod. The fsync must come
    // before the caller's rename, or a crash could leave the new name on unwritten data.
    bool ok = ::fchmod(fd, mode) == 0 && writeWhole(fd, data, size) && ::fsync(fd) == 0;
    int failure = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = failure;
    }
    return ok;
}

// Makes the rename itself durable. Errors are ignored because the target has already been replaced
// by then.
void syncFolder(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool readWhole(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Keeps the file now at `path` as `backup`: a second name of the same file
// where the file system allows it (the rename that follows gives `path` a
// new file and leaves this one alone), else a copy.
void keepBackup(const fs::path& path, const fs::path& backup, mode_t mode) {
    ::unlink(backup.c_str());
    // link fails on an existing name, which is why the old backup is unlinked first.
    if (::link(path.c_str(), backup.c_str()) == 0) return;
    std::string old;
    if (!readWhole(path, old)) return;
    std::string temp;
    if (writeTemporary(backup, old.data(), old.size(), mode, temp) &&
        ::rename(temp.c_str(), backup.c_str()) != 0)
        ::unlink(temp.c_str());
}

}  // namespace

bool replace(const fs::path& path, const std::string& content, unsigned newMode, const fs::path& backup,
             int& error) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // The mask keeps the set-ID and sticky bits along with the permissions.
    const mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(newMode);
    std::string temp;
    if (!writeTemporary(path, content.data(), content.size(), mode, temp)) {
        error = errno;
        return false;
    }
    // Must come before the rename, while `path` still names the old file.
    if (exists && !backup.empty()) keepBackup(path, backup, mode);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return false;
    }
    syncFolder(path);
    error = 0;
    return true;
}

void removeStaleTemporaries(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = path.filename().string() + kTempSuffix;
    std::error_code ec;
    // Collected first and removed afterwards, so the folder does not change while it is being
    // walked.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For "a.json" the prefix "a.json.tmp." has 11 characters, so only names of 17 match. A
        // temporary still being written matches too, so no writer of `path` may be active.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            stale.push_back(it->path());
    }
    for (const fs::path& p : stale) {
        std::error_code removeError;
        fs::remove(p, removeError);
    }
}

}  // namespace FileReplace
}  // namespace Common
}  // namespace MORVA
