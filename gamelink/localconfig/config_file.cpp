/*
 * Reads and replaces one settings file while holding a lock on a second file beside it. The lock
 * cannot sit on config.dat itself, because each write() renames a new file over it and the lock
 * would stay with the old one. read(), write() and keepAside() do not check the lock, so callers
 * must have open() succeed first.
 */
#include "gamelink/localconfig/config_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cg {
namespace client {
namespace config {
namespace {

bool writeAll(int fd, const char* data, size_t length, int& error) {
    while (length > 0) {
        // One call may take only part of the data, so the loop carries on from where it stopped; a
        // signal just repeats the call.
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ConfigFile::ConfigFile(std::string folder) : m_folder(std::move(folder)), m_path(m_folder + "config.dat") {}

ConfigFile::~ConfigFile() { close(); }

bool ConfigFile::open(int& error) {
    if (m_lockFd >= 0) return true;
    std::string lockPath = m_path + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may change errno.
        error = errno;
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

void ConfigFile::close() {
    if (m_lockFd < 0) return;
    ::close(m_lockFd);  // releases the lock
    m_lockFd = -1;
}

bool ConfigFile::exists() const {
    struct stat st {};
    return ::stat(m_path.c_str(), &st) == 0;
}

bool ConfigFile::read(std::string& text, int& error) const {
    text.clear();
    int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file succeeds with empty text, so callers see it just like an empty one.
        if (errno == ENOENT) return true;
        error = errno;
        return false;
    }
    text.resize(kMaxBytes);
    size_t total = 0;
    while (total < kMaxBytes) {
        ssize_t n = ::read(fd, &text[total], kMaxBytes - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            text.clear();
            return false;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    // Trims the buffer, sized for the maximum up front, to what was read.
    text.resize(total);
    return true;
}

bool ConfigFile::write(const std::string& text, Stage& failed, int& error) {
    std::string temp = m_path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        failed = Stage::kWrite;
        error = errno;
        return false;
    }
    if (!writeAll(fd, text.data(), text.size(), error)) {
        failed = Stage::kWrite;
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    // Must come before the rename; otherwise a power loss could leave the new name on data that
    // never reached the device.
    if (::fsync(fd) != 0) {
        failed = Stage::kFlush;
        error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temp.c_str(), m_path.c_str()) != 0) {
        failed = Stage::kReplace;
        error = errno;
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the device with the folder's entry.
    int folder = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure here is not reported: the new text is already in place under its name.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool ConfigFile::keepAside(int& error) {
    std::string aside = m_path + ".bad";
    // The lock is unaffected, being on another file. A missing config.dat fails with ENOENT.
    if (::rename(m_path.c_str(), aside.c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

}  // namespace config
}  // namespace client
}  // namespace cg
