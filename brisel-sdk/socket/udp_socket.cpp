#include "brisel-sdk/socket/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "brisel-sdk/log/log.h"
#include "brisel-sdk/socket/map_system_error.h"
#include "brisel-sdk/socket/socket_errors.h"
#include "brisel-sdk/socket/socket_io.h"
#include "brisel-sdk/socket/socket_options.h"

namespace brisel {
namespace {

// Empty datagrams skipped by one read before it reports would-block; the read
// watch (still readable) brings the rest, so a flood of them cannot hold the
// thread.
constexpr int kMaxEmptyDatagramsPerRead = 64;

}  // namespace

UDPSocket::UDPSocket(const std::shared_ptr<ISocketCallback>& callback) : m_callback(callback) {}

UDPSocket::~UDPSocket() {
    Close();
    m_callback.reset();
}

int UDPSocket::Open(int family) {
    if (m_fd >= 0) Close();
    int opened = openSystemSocket(family, SOCK_DGRAM, IPPROTO_UDP, &m_fd);
    if (opened != kSocketOk) return opened;
    if (!SetRecvBuffer(m_fd, kSocketRecvBufferBytes)) {
        BRISEL_LOGE("set udp recv buffer error\n");
        return kSocketErrFailed;
    }
    BRISEL_LOGD("UDP RECV BUFF: %d\n", GetRecvBuffer(m_fd));
    SetNonBlocking(m_fd);
    return kSocketOk;
}

int UDPSocket::bindToNetwork(int64_t) { return kSocketErrNotSupported; }

int UDPSocket::Connect(const SocketAddr& address) {
    if (m_fd < 0) return kSocketErrNotOpen;
    int code = connectSystemSocket(m_fd, address);
    if (code != kSocketOk) {
        BRISEL_LOGE("socket connect fail! WHILE errCode:%d\n", code);
        return code;
    }
    GetSocketPortByV4(m_fd);
    return kSocketOk;
}

int UDPSocket::internalRead(DataWrapper* buffer) {
    if (m_fd < 0) return kSocketErrNotOpen;
    if (!buffer || !buffer->isValid() || buffer->capacity() <= 0) return kSocketErrInvalidArgument;
    for (int skipped = 0; skipped < kMaxEmptyDatagramsPerRead;) {
        ssize_t n = ::recv(m_fd, buffer->data(), static_cast<size_t>(buffer->capacity()), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return MapSystemError(errno);
        }
        if (n == 0) {
            ++skipped;
            continue;
        }
        buffer->setLength(static_cast<int>(n));
        return static_cast<int>(n);
    }
    buffer->setLength(0);
    return kSocketErrIoPending;
}

int UDPSocket::Read(const std::shared_ptr<DataWrapper>& buffer) {
    int result = internalRead(buffer.get());
    if (result != kSocketErrIoPending) return result;
    result = watchPendingRead(m_fd, &m_readController, &m_readWatcher);
    if (result == kSocketErrIoPending) m_pendingRead = buffer;
    return result;
}

// One datagram; a datagram socket has nothing to resume, so nothing is watched.
int UDPSocket::Write(const uint8_t* data, int length) { return sendOnce(m_fd, data, length); }

void UDPSocket::Close() {
    if (m_fd < 0) return;
    m_pendingRead.reset();
    m_readController.StopWatchingFileDescriptor();
    ::close(m_fd);
    m_fd = -1;
}

void UDPSocket::DidCompleteRead() {
    int result = internalRead(m_pendingRead.get());
    // Would block (also after skipping empty datagrams): the watch stays.
    if (result == kSocketErrIoPending) return;
    m_pendingRead.reset();
    m_readController.StopWatchingFileDescriptor();
    // Nothing of this socket is touched after the callback, which may
    // destroy it.
    std::shared_ptr<ISocketCallback> callback = m_callback.lock();
    if (!callback) return;
    if (result < 0) {
        callback->OnSocketError(this, result);
    } else {
        callback->OnDataRead(this);
    }
}

void UDPSocket::ReadWatcher::OnFileCanReadWithoutBlocking(int fd) {
    BRISEL_LOGV("OnFileCanReadWithoutBlocking..fd:%u\n", static_cast<unsigned>(fd));
    m_socket->DidCompleteRead();
}

void UDPSocket::WriteWatcher::OnFileCanWriteWithoutBlocking(int fd) {
    BRISEL_LOGV("OnFileCanWriteWithoutBlocking..fd:%u\n", static_cast<unsigned>(fd));
}

}  // namespace brisel
