#include "platform/copydata/copy_data.h"

#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace morva::platform {

namespace {

constexpr size_t kHeaderBytes = 4;

bool makeAddress(const std::string& title, uid_t uid, sockaddr_un& address, socklen_t& length) {
    std::string name = copyDataSocketName(title, uid);
    if (name.empty()) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
}

}  // namespace

std::string copyDataSocketName(const std::string& title, uid_t uid) {
    // FNV-1a over the runtime folder's path: stable across processes of one
    // session, different for another folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    uint64_t hash = 14695981039346656037ull;
    for (const char* c = runtime ? runtime : ""; *c != '\0'; ++c) {
        hash ^= static_cast<unsigned char>(*c);
        hash *= 1099511628211ull;
    }
    char desktop[17];
    std::snprintf(desktop, sizeof(desktop), "%016llx", static_cast<unsigned long long>(hash));
    std::string name(1, '\0');
    name += "morva-copydata/" + std::to_string(uid) + "/" + desktop + "/" + title;
    if (title.empty() || name.size() > sizeof(sockaddr_un::sun_path)) return std::string();
    return name;
}

CopyDataSend sendCopyData(const std::string& title, uint32_t dwData, const void* data, size_t size) {
    if (size > kMaxCopyDataBytes || (size != 0 && data == nullptr)) return CopyDataSend::kFailed;
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(title, geteuid(), address, length)) return CopyDataSend::kNoWindow;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return CopyDataSend::kFailed;
    std::vector<uint8_t> datagram(kHeaderBytes + size);
    for (size_t i = 0; i < kHeaderBytes; ++i) datagram[i] = static_cast<uint8_t>(dwData >> (8 * i));
    if (size != 0) std::memcpy(datagram.data() + kHeaderBytes, data, size);
    ssize_t sent;
    do {
        sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    int error = errno;
    ::close(fd);
    if (sent == static_cast<ssize_t>(datagram.size())) return CopyDataSend::kSent;
    return (error == ECONNREFUSED || error == ENOENT) ? CopyDataSend::kNoWindow : CopyDataSend::kFailed;
}

CopyDataReceiver::~CopyDataReceiver() { close(); }

bool CopyDataReceiver::open(const std::string& title) {
    close();
    sockaddr_un address;
    socklen_t length;
    if (!makeAddress(title, geteuid(), address, length)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void CopyDataReceiver::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

CopyDataReceiver::Result CopyDataReceiver::receive(CopyDataMessage& message) {
    if (m_fd < 0) return Result::kNone;
    // One byte more than the largest datagram, so an oversized one shows.
    std::vector<uint8_t> buffer(kHeaderBytes + kMaxCopyDataBytes + 1);
    iovec part{buffer.data(), buffer.size()};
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
    if (received < 0) return Result::kNone;

    const ucred* credentials = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
            credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
    if (credentials == nullptr || credentials->uid != geteuid()) return Result::kRefused;
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return Result::kRefused;
    const size_t size = static_cast<size_t>(received);
    if (size < kHeaderBytes || size > kHeaderBytes + kMaxCopyDataBytes) return Result::kRefused;

    message.dwData = 0;
    for (size_t i = 0; i < kHeaderBytes; ++i) message.dwData |= static_cast<uint32_t>(buffer[i]) << (8 * i);
    message.bytes.assign(reinterpret_cast<const char*>(buffer.data()) + kHeaderBytes, size - kHeaderBytes);
    message.senderPid = credentials->pid;
    return Result::kMessage;
}

}  // namespace morva::platform
