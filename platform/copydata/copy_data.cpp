/*
 * Carries messages between windows of one user as datagrams on Unix sockets, with a file name
 * derived from the window's title as the meeting point. The receiver opens the private folder,
 * locks "<name>.lock" and only then replaces and binds "<name>.sock"; the lock, not the socket
 * file, decides who owns the name. The sender derives the same name, checks the folder by the same
 * rules and sends one datagram without waiting. Both sides address the socket through the folder's
 * open descriptor, and the receiver accepts a message only with kernel-supplied credentials that
 * carry its own user id.
 */
#include "platform/copydata/copy_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morva::platform {

namespace {

// Each datagram starts with dwData as four bytes, lowest first; the payload follows and may be
// empty.
constexpr size_t kHeaderBytes = 4;
constexpr char kSocketSuffix[] = ".sock";
constexpr char kLockSuffix[] = ".lock";
// A lock file replaced between its open and its flock is tried again, this often.
constexpr int kLockAttempts = 8;

// The title's name in the folder; "" when it has none.
std::string nameOf(const std::string& title) {
    // Escapes bytes that cannot stand in a file name, and a leading dot, so that "." and ".."
    // never arise: "a/b" becomes "a%2Fb". The percent sign is escaped too, which keeps different
    // titles apart: a title "a%2Fb" becomes "a%252Fb". Bytes from 0x80 up pass unchanged. The
    // length limit applies to the escaped name, where an escaped byte counts as three.
    std::string name;
    for (size_t i = 0; i < title.size(); ++i) {
        const auto c = static_cast<unsigned char>(title[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '%' || (i == 0 && c == '.')) {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            name += escaped;
        } else {
            name += static_cast<char>(c);
        }
    }
    return name.size() > kMaxCopyDataNameBytes ? std::string() : name;
}

std::string errorText(int error) { return std::strerror(error); }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What keeps the folder from being the user's private one; "" when nothing does.
std::string privacyProblem(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    if (info.st_uid != geteuid())
        return "belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
               std::to_string(geteuid()) + ")";
    // The comparison includes the setuid, setgid and sticky bits, so 01700 is refused as well.
    if ((info.st_mode & 07777) != 0700) return "has mode " + octal(info.st_mode) + ", not 0700";
    return std::string();
}

// The folder's descriptor, made first when `create`; -1 when it is missing
// (`missing` then true) or refused, `why` then saying why.
int openFolder(bool create, std::string& why, bool& missing) {
    const std::string path = copyDataFolder();
    missing = false;
    // A folder that already exists makes mkdir fail, which is no error here: the open below
    // decides. The mkdir error is kept only for the message about a folder that is still missing
    // afterwards.
    const bool made = create && ::mkdir(path.c_str(), 0700) == 0;
    const int mkdirError = errno;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because the lstat below can overwrite errno. The link test comes before the
        // ENOTDIR test, since opening a symbolic link with these flags can itself report ENOTDIR.
        const int error = errno;
        struct stat link;
        if (error == ENOENT) {
            missing = true;
            why = "the message folder " + path + " is missing" +
                  (create ? " and cannot be made: " + errorText(mkdirError) : std::string());
        } else if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            why = "the message folder " + path + " is a symbolic link";
        } else if (error == ENOTDIR) {
            why = "the message folder " + path + " is not a folder";
        } else {
            why = "the message folder " + path + " cannot be opened: " + errorText(error);
        }
        return -1;
    }
    // Owner and mode are read from the descriptor, not the path, so the folder judged here is the
    // one used later even if the path is replaced meanwhile. For example, an own folder with mode
    // 0755 is narrowed to 0700, while 0775 is refused unless this call made it.
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0;
    // The umask may have taken rights from a folder just made, and a folder
    // of the user's that others could only read or enter holds nothing of
    // theirs: either is narrowed. One that others could write may hold
    // their sockets under a window's name, and stays refused.
    if (ok && S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) != 0700 &&
        (made || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0))
        ok = ::fchmod(fd, 0700) == 0 && ::fstat(fd, &info) == 0;
    const std::string problem = ok ? privacyProblem(info) : "cannot be read: " + errorText(errno);
    if (!problem.empty()) {
        ::close(fd);
        why = "the message folder " + path + " " + problem;
        return -1;
    }
    return fd;
}

bool makeAddress(int folderFd, const std::string& file, sockaddr_un& address, socklen_t& length) {
    // Going through the descriptor ties the address to the folder already checked and keeps it
    // short however long the folder's path is, as sun_path is small. The descriptor must therefore
    // stay open until bind or sendto has run. For descriptor 5 and "a.sock" the path has 22
    // characters, and the length adds the offset of sun_path and one byte for the terminating
    // zero.
    const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + file;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// Locks "<name>.lock" in the folder: the held descriptor, or -1 (errno
// EWOULDBLOCK when another window holds it).
int lockName(int folderFd, const std::string& name) {
    const std::string file = name + kLockSuffix;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // The file check after flock covers this order: we open the file, its holder removes it
        // and closes, and another window creates and locks a new one. Our lock then succeeds on
        // the removed file, the inode numbers differ, and the next attempt meets the new holder.
        int fd = ::openat(folderFd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        int result;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // A holder that closed removes its lock file while it still holds
        // it; a lock taken on a file that is no longer the name's is no lock.
        struct stat held;
        struct stat named;
        if (::fstat(fd, &held) == 0 && ::fstatat(folderFd, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    // On Linux EAGAIN equals EWOULDBLOCK, so running out of attempts reaches open() as a name that
    // is taken.
    errno = EAGAIN;
    return -1;
}

}  // namespace

std::string copyDataFolder() {
    // Only absolute values count; an empty or relative one falls through to the next choice.
    // Sender and receiver must arrive at the same folder to meet, so they need matching
    // environments. With "/run/user/1000/" and uid 1000 the result is
    // "/run/user/1000/morva-copydata-1000"; a base of "/" is emptied to avoid a double slash.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    std::string base;
    if (runtime != nullptr && runtime[0] == '/') {
        base = runtime;
    } else if (tmp != nullptr && tmp[0] == '/') {
        base = tmp;
    } else {
        base = "/tmp";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") base.clear();
    return base + "/morva-copydata-" + std::to_string(geteuid());
}

std::string copyDataSocketPath(const std::string& title) {
    const std::string name = nameOf(title);
    if (name.empty()) return std::string();
    return copyDataFolder() + "/" + name + kSocketSuffix;
}

namespace {

CopyDataSend sendCopyDataTo(const std::string& title, uint32_t dwData, const void* data, size_t size,
                            std::string& why) {
    // Null data is accepted with size 0. Checking the limit first also keeps the header-plus-size
    // sum below from overflowing.
    if (size > kMaxCopyDataBytes || (size != 0 && data == nullptr)) {
        why = "the message is longer than " + std::to_string(kMaxCopyDataBytes) + " bytes or has no data";
        return CopyDataSend::kFailed;
    }
    const std::string name = nameOf(title);
    if (name.empty()) return CopyDataSend::kNoWindow;
    bool missing;
    const int folder = openFolder(false, why, missing);
    if (folder < 0) return missing ? CopyDataSend::kNoWindow : CopyDataSend::kFailed;
    sockaddr_un address;
    socklen_t length;
    int fd = -1;
    if (!makeAddress(folder, name + kSocketSuffix, address, length) ||
        (fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0) {
        why = "no socket to send from: " + errorText(errno);
        ::close(folder);
        return CopyDataSend::kFailed;
    }
    std::vector<uint8_t> datagram(kHeaderBytes + size);
    // A dwData of 0x01020304 goes out as 04 03 02 01, whatever the machine's byte order; receive()
    // reverses this.
    for (size_t i = 0; i < kHeaderBytes; ++i) datagram[i] = static_cast<uint8_t>(dwData >> (8 * i));
    if (size != 0) std::memcpy(datagram.data() + kHeaderBytes, data, size);
    ssize_t sent;
    do {
        // The socket is non-blocking, so a full queue at the receiver gives EAGAIN instead of
        // holding up the sender.
        sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    // Taken before the close calls, which may change errno.
    const int error = errno;
    ::close(fd);
    ::close(folder);
    if (sent == static_cast<ssize_t>(datagram.size())) return CopyDataSend::kSent;
    // ECONNREFUSED: a socket left by a window that ended.
    if (error == ECONNREFUSED || error == ENOENT) return CopyDataSend::kNoWindow;
    why =
        error == EAGAIN ? std::string("the window's queue is full") : "the send failed: " + errorText(error);
    return CopyDataSend::kFailed;
}

}  // namespace

CopyDataSend sendCopyData(const std::string& title, uint32_t dwData, const void* data, size_t size,
                          std::string* failure) {
    std::string why;
    const CopyDataSend result = sendCopyDataTo(title, dwData, data, size, why);
    // The text is emptied for kNoWindow too, although sendCopyDataTo may have filled in a reason
    // such as a missing folder.
    if (failure != nullptr) *failure = result == CopyDataSend::kFailed ? why : std::string();
    return result;
}

CopyDataReceiver::~CopyDataReceiver() { close(); }

bool CopyDataReceiver::open(const std::string& title) {
    // Gives up a name held so far before trying the new one, so after a failed open() the receiver
    // holds none.
    close();
    m_failure.clear();
    m_nameTaken = false;
    const std::string name = nameOf(title);
    if (name.empty()) {
        m_failure = "the title has no window (its name is empty or longer than " +
                    std::to_string(kMaxCopyDataNameBytes) + " bytes)";
        return false;
    }
    bool missing;
    const int folder = openFolder(true, m_failure, missing);
    if (folder < 0) return false;
    const int lock = lockName(folder, name);
    if (lock < 0) {
        const int error = errno;
        m_nameTaken = error == EWOULDBLOCK;
        m_failure = error == EWOULDBLOCK ? std::string("another window holds the name ") + name
                                         : "the name's lock file cannot be taken: " + errorText(error);
        ::close(folder);
        return false;
    }
    const std::string socketFile = name + kSocketSuffix;
    // We own the name: whatever socket is there was left by a holder that ended.
    ::unlinkat(folder, socketFile.c_str(), 0);
    sockaddr_un address;
    socklen_t length;
    int fd = -1;
    int on = 1;
    // Credentials are switched on before bind, because datagrams can arrive as soon as the name
    // exists, and receive() refuses those without them.
    bool ok = makeAddress(folder, socketFile, address, length) &&
              (fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) >= 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0 &&
              ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    // Senders of the user need write access whatever the umask left.
    if (ok) ok = ::fchmodat(folder, socketFile.c_str(), 0600, 0) == 0;
    if (!ok) {
        // The message is built before the cleanup, whose calls may change errno. The lock file is
        // removed while still locked, as in close().
        m_failure = "the socket cannot be bound: " + errorText(errno);
        if (fd >= 0) {
            ::unlinkat(folder, socketFile.c_str(), 0);
            ::close(fd);
        }
        ::unlinkat(folder, (name + kLockSuffix).c_str(), 0);
        ::close(lock);
        ::close(folder);
        return false;
    }
    m_fd = fd;
    m_folderFd = folder;
    m_lockFd = lock;
    m_owner = ::getpid();
    m_name = name;
    return true;
}

void CopyDataReceiver::close() {
    // Makes repeated calls harmless. After a fork the child holds copies of the descriptors, but
    // its pid differs from m_owner, so it closes them without removing the files the parent still
    // uses; the parent's lock also stays, since flock lasts until the last copy is closed.
    if (m_fd < 0) return;
    if (::getpid() == m_owner) {
        // Socket first, lock file last, while the lock is still held.
        ::unlinkat(m_folderFd, (m_name + kSocketSuffix).c_str(), 0);
        ::unlinkat(m_folderFd, (m_name + kLockSuffix).c_str(), 0);
    }
    ::close(m_fd);
    ::close(m_lockFd);
    ::close(m_folderFd);
    m_fd = m_lockFd = m_folderFd = -1;
    m_owner = 0;
    m_name.clear();
}

CopyDataReceiver::Result CopyDataReceiver::receive(CopyDataMessage& message) {
    if (m_fd < 0) return Result::kNone;
    // One byte more than the largest datagram, so an oversized one shows.
    std::vector<uint8_t> buffer(kHeaderBytes + kMaxCopyDataBytes + 1);
    iovec part{buffer.data(), buffer.size()};
    // Room for one credentials record: further ancillary data does not fit, sets MSG_CTRUNC and
    // gets the message refused below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = ::recvmsg(m_fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    // An empty queue and a failed read both give kNone.
    if (received < 0) return Result::kNone;

    const ucred* credentials = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
            credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
    // A refused datagram has already left the queue, so the next call goes on with the following
    // one. `message` is written only after all checks have passed.
    if (credentials == nullptr || credentials->uid != geteuid()) return Result::kRefused;
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return Result::kRefused;
    const size_t size = static_cast<size_t>(received);
    // A datagram one byte too long still fits the buffer and is caught by this size check; longer
    // ones were cut and have set MSG_TRUNC.
    if (size < kHeaderBytes || size > kHeaderBytes + kMaxCopyDataBytes) return Result::kRefused;

    message.dwData = 0;
    for (size_t i = 0; i < kHeaderBytes; ++i) message.dwData |= static_cast<uint32_t>(buffer[i]) << (8 * i);
    message.bytes.assign(reinterpret_cast<const char*>(buffer.data()) + kHeaderBytes, size - kHeaderBytes);
    message.senderPid = credentials->pid;
    return Result::kMessage;
}

}  // namespace morva::platform
