/*
 * Runs a TCP stream over non-blocking system calls and libevent watches. Reads and writes are
 * tried at once, and a watch is armed only when the system would block or took just part of the
 * data. The pump then calls a watcher object, which passes the notice to the socket, and the
 * socket tells its weakly held callback. Open must come before Connect, as an m_fd of -1 marks a
 * closed socket.
 */
#include "brisel-sdk/socket/tcp_socket.h"

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/socket/map_system_error.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_io.h"
#include "brisel-sdk/socket/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {

TCPSocket::TCPSocket(const std::shared_ptr<ISocketCallback>& callback) : m_callback(callback) {}

TCPSocket::~TCPSocket() {
    Close();
    m_callback.reset();
}

int TCPSocket::Open(int family) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (m_fd >= 0) Close();
    int opened = openSystemSocket(family, SOCK_STREAM, IPPROTO_TCP, &m_fd);
    if (opened != kSocketOk) return opened;
    // On failure the descriptor stays in m_fd until Close, the next Open or the destructor
    // releases it.
    if (!SetRecvBuffer(m_fd, kSocketRecvBufferBytes)) {
        BRISEL_LOGE("set tcp recv buffer error\n");
        return kSocketErrFailed;
    }
    BRISEL_LOGD("TCP RECV BUFF: %d\n", GetRecvBuffer(m_fd));
    SetTcpNoDelay(m_fd);
    SetTcpKeepAlive(m_fd);
    // internalRead calls recv without MSG_DONTWAIT and relies on this mode; a blocking recv would
    // hold the whole input/output thread.
    SetNonBlocking(m_fd);
    return kSocketOk;
}

int TCPSocket::bindToNetwork(int64_t) { return kSocketErrNotSupported; }

int TCPSocket::Connect(const SocketAddr& address) {
    if (m_fd < 0) return kSocketErrNotOpen;
    int result = connectSystemSocket(m_fd, address);
    if (result != kSocketOk && result != kSocketErrIoPending) {
        BRISEL_LOGE("socket connect fail! While errCode:%d\n", result);
        return result;
    }
    GetSocketPortByV4(m_fd);
    // Set before the task is posted, because the input/output thread may handle the writable
    // notice before Connect returns; with the flag unset, a refused connect would be reported as
    // OnDataCanWrite.
    m_connecting = true;

    // The watch is registered on the input/output thread, so Connect may be
    // called from any thread; the task keeps the socket only weakly.
    std::shared_ptr<TCPSocket> self(m_self);  // throws bad_weak_ptr without a shared owner
    std::weak_ptr<TCPSocket> weak = self;
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<TCPSocket> socket = weak.lock();
        if (!socket) {
            BRISEL_LOGV("TCPSocket has been free in innerWatchFd\n");
            return;
        }
        if (socket->m_fd < 0) return;  // closed before the task ran
        // Connect may have returned by now, so a failed registration is told through the callback.
        if (!socket->watchWrite()) {
            BRISEL_LOGE("Fail to watch Write Socket\n");
            if (auto callback = socket->m_callback.lock())
                callback->OnSocketError(socket.get(), kSocketErrWatchFailed);
        }
    });
    return result;
}

bool TCPSocket::watchWrite() {
    return watchDescriptor(m_fd, Lite::MessagePumpLibevent::WATCH_WRITE, &m_writeController, &m_writeWatcher);
}

int TCPSocket::internalRead(DataWrapper* buffer) {
    if (m_fd < 0) return kSocketErrNotOpen;
    // A recv into zero bytes returns 0, which would be taken for a peer close below.
    if (!buffer || !buffer->isValid() || buffer->capacity() <= 0) return kSocketErrInvalidArgument;
    ssize_t n;
    do {
        n = ::recv(m_fd, buffer->data(), static_cast<size_t>(buffer->capacity()), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return MapSystemError(errno);
    if (n == 0) return kSocketErrPeerClosed;
    buffer->setLength(static_cast<int>(n));
    return static_cast<int>(n);
}

int TCPSocket::Read(const std::shared_ptr<DataWrapper>& buffer) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    int result = internalRead(buffer.get());
    if (result != kSocketErrIoPending) return result;
    result = watchPendingRead(m_fd, &m_readController, &m_readWatcher);
    // Shared ownership keeps the buffer alive until DidCompleteRead fills it, even if the caller
    // lets go of it.
    if (result == kSocketErrIoPending) m_pendingRead = buffer;
    return result;
}

// Nothing is queued here: the caller keeps the unsent rest and sends it after OnDataCanWrite. With
// length 1000 and 600 bytes taken, this returns 600 and arms the watch; with all 1000 taken, it
// arms none.
int TCPSocket::Write(const uint8_t* data, int length) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    int result = sendOnce(m_fd, data, length);
    if (result == kSocketErrIoPending || (result >= 0 && result < length)) {
        if (!watchWrite()) {
            BRISEL_LOGE("Fail to watch Write Socket\n");
            return kSocketErrWatchFailed;
        }
    }
    return result;
}

void TCPSocket::Close() {
    if (m_fd < 0) return;
    // The watches belong to the input/output thread's pump. A socket that
    // is already closed may be released anywhere.
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    m_pendingRead.reset();
    // Both watches go before the descriptor: once closed, its number can be given to another open
    // file, and a watch left behind would refer to that one.
    m_readController.StopWatchingFileDescriptor();
    m_writeController.StopWatchingFileDescriptor();
    ::close(m_fd);
    m_fd = -1;
    m_connecting = false;
}

void TCPSocket::DidCompleteRead() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    int result = internalRead(m_pendingRead.get());
    BRISEL_LOGV("InternalRead:%d\n", result);
    if (result == kSocketErrIoPending) return;
    // Cleared before the callback, which may call Read again; clearing afterwards would drop the
    // new buffer and its watch.
    m_pendingRead.reset();
    m_readController.StopWatchingFileDescriptor();
    std::shared_ptr<ISocketCallback> callback = m_callback.lock();
    if (!callback) return;
    if (result < 0) {
        callback->OnSocketError(this, result);
    } else if (result > 0) {
        callback->OnDataRead(this);
    }
}

void TCPSocket::didBecomeWritable() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // The watch fires once per registration. It is removed before the
    // callback, which may arm it again with a new Write.
    m_writeController.StopWatchingFileDescriptor();
    std::shared_ptr<ISocketCallback> callback = m_callback.lock();
    if (m_connecting) {
        m_connecting = false;
        // A refused connect also makes the descriptor writable, with ECONNREFUSED pending, which
        // is reported as kSocketErrConnectionRefused.
        int error = GetSocketError(m_fd);
        if (error != 0) {
            int code = MapSystemError(error);
            BRISEL_LOGE("socket connect fail! While errCode:%d\n", code);
            if (callback) callback->OnSocketError(this, code);
            return;
        }
    }
    if (callback) callback->OnDataCanWrite(this);
}

void TCPSocket::ReadWatcher::OnFileCanReadWithoutBlocking(int fd) {
    BRISEL_LOGV("OnFileCanReadWithoutBlocking..fd:%u\n", static_cast<unsigned>(fd));
    // The callback may drop the last owner of the socket; keep it alive
    // until the notice is done.
    std::shared_ptr<TCPSocket> keep = m_socket->m_self.lock();
    m_socket->DidCompleteRead();
}

void TCPSocket::WriteWatcher::OnFileCanWriteWithoutBlocking(int fd) {
    BRISEL_LOGV("OnFileCanWriteWithoutBlocking..fd:%u\n", static_cast<unsigned>(fd));
    std::shared_ptr<TCPSocket> keep = m_socket->m_self.lock();
    m_socket->didBecomeWritable();
}

}  // namespace brisel
