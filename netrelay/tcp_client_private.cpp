#include "netrelay/tcp_client_private.h"

#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/log/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace NetRelay {

namespace {

constexpr int kRecvPoolFill = 16;
static_assert(kRecvPoolFill <= TCPClientPrivate::kRecvBuffersMax, "the pool starts within the bound");
constexpr int kSendPoolFill = 4;
// Connect waits are cut into slices so that close need not wait out the
// whole connect time-out.
constexpr int kConnectSliceMs = 50;

bool setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

TCPClientPrivate::TCPClientPrivate()
    : TCPClientPrivate(CloseFlushLimits{kCloseFlushStallMs, kCloseFlushMaxMs}) {}

TCPClientPrivate::TCPClientPrivate(const CloseFlushLimits& limits)
    : m_closeFlushStall(limits.stallMs), m_closeFlushMax(limits.maxMs) {}

TCPClientPrivate::~TCPClientPrivate() {
    close();
    clearQueues();
}

void TCPClientPrivate::setRecvTimeout(int milliseconds) { m_recvTimeoutMs.store(milliseconds); }

int TCPClientPrivate::open(const char* host, int port, NetRelayCallback* callback) {
    if (host == nullptr || host[0] == '\0' || port < 1 || port > 65535 || callback == nullptr)
        return kErrBadArgument;
    // Only dotted IPv4 text is an address here; host names, IPv6 text and
    // numbers out of range are refused rather than turned into 0.0.0.0.
    // A ":port" suffix is not part of an address either.
    brisel::SocketAddr endpoint(host, port);
    if (!endpoint.isValid() || std::strchr(host, ':') != nullptr) return kErrBadArgument;

    // A client still connected is closed first, so no thread of the old
    // connection ever sees the new socket.
    close();

    m_callback = callback;
    for (int i = 0; i < kRecvPoolFill; ++i)
        m_recvPool.push(std::make_shared<brisel::DataWrapper>(kRecvBufferSize));
    for (int i = 0; i < kSendPoolFill; ++i)
        m_sendPool.push(std::make_shared<brisel::DataWrapper>(kSendBufferSize));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        BRISEL_LOGE("tcp client: socket failed, errno %d\n", errno);
        clearQueues();
        return kErrSocketCreate;
    }
    sockaddr_in sin{};
    endpoint.toSockaddrIn(&sin);
    static_assert(sizeof(sin) == sizeof(m_peer), "peer block holds one sockaddr_in");
    std::memcpy(m_peer, &sin, sizeof(sin));
    m_socket = fd;

    // A new connection starts with a clean record: an earlier connection's
    // failure is not reported again.
    {
        std::lock_guard<std::mutex> lock(m_errorMutex);
        m_firstCode = 0;
        m_firstSocketError = 0;
    }
    m_sendQueue.reset();
    m_recvQueue.reset();
    m_closing.store(false);
    m_stop.store(false);
    m_connectThread = std::thread(&TCPClientPrivate::connectThread, this, fd);
    return 0;
}

void TCPClientPrivate::close() {
    if (m_socket < 0) return;
    {
        // What the caller sent last (a session's close message) goes out
        // before the socket is shut, unless the peer is not taking it: while
        // the peer keeps taking bytes, up to m_closeFlushMax in all, but no
        // longer than m_closeFlushStall without a byte going out (a peer that
        // does not read). Progress, not a fixed wait, decides: on a loaded
        // machine the send thread may not run for a while, yet a reading peer
        // still gets everything.
        std::unique_lock<std::mutex> lock(m_unsentMutex);
        const auto start = std::chrono::steady_clock::now();
        const auto flushed = [this] { return m_unsent == 0 || !m_senderRunning || m_stop.load(); };
        while (!flushed()) {
            const uint64_t written = m_writtenBytes;
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= m_closeFlushMax) break;
            const auto wait = std::min<std::chrono::steady_clock::duration>(m_closeFlushStall,
                                                                            start + m_closeFlushMax - now);
            if (!m_unsentChanged.wait_for(lock, wait,
                                          [&] { return flushed() || m_writtenBytes != written; })) {
                BRISEL_LOGW("tcp client: close gives up on %d unsent buffers, the peer takes nothing\n",
                            m_unsent);
                break;
            }
        }
    }
    m_closing.store(true);
    m_stop.store(true);
    wakeReceiver();
    // Shutting down wakes the worker threads out of their blocking reads and
    // writes; the descriptor is closed only after they have ended, so its
    // number cannot be reused under them.
    ::shutdown(m_socket, SHUT_RDWR);
    if (m_connectThread.joinable()) m_connectThread.join();
    ::close(m_socket);
    m_socket = -1;
    std::memset(m_peer, 0, sizeof(m_peer));
    clearQueues();
}

int TCPClientPrivate::send(const void* data, int length) {
    if (data == nullptr || length < 1) return kErrBadArgument;
    if (m_stop.load()) return kErrSend;
    Buffer buf = m_sendPool.pop();
    if (!buf) {
        buf = std::make_shared<brisel::DataWrapper>(length);
        if (!buf->isValid()) return kErrNoMemory;
    } else if (!buf->isValid()) {
        return kErrSend;
    } else if (buf->capacity() < length && !buf->resize(length)) {
        return kErrNoMemory;
    }
    buf->assign(data, length);
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        ++m_unsent;
    }
    m_sendQueue.push(std::move(buf));
    return 0;
}

void TCPClientPrivate::recordError(int code, int socketError) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    if (m_stop.load() || m_firstCode != 0) return;
    m_firstCode = code;
    m_firstSocketError = socketError;
}

void TCPClientPrivate::firstError(int& code, int& socketError) {
    std::lock_guard<std::mutex> lock(m_errorMutex);
    code = m_firstCode;
    socketError = m_firstSocketError;
}

void TCPClientPrivate::clearQueues() {
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        m_unsent = 0;
    }
    m_sendQueue.clear();
    m_recvQueue.clear();
    m_recvPool.clear();
    m_sendPool.clear();
}

void TCPClientPrivate::connectThread(int fd) {
    int code = 0;
    int one = 1;
    int recvBuffer = kSocketRecvBuffer;
    int timeoutMs = m_recvTimeoutMs.load();
    timeval tv{};
    tv.tv_sec = timeoutMs > 0 ? timeoutMs / 1000 : 0;
    tv.tv_usec = timeoutMs > 0 ? (timeoutMs % 1000) * 1000 : 0;

    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        code = kErrNoDelay;
    } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer)) != 0) {
        code = kErrRecvBuffer;
    } else if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        code = kErrRecvTimeout;
    } else if (!setBlocking(fd, false)) {
        code = kErrNonBlocking;
    } else if (::connect(fd, reinterpret_cast<const sockaddr*>(m_peer), sizeof(sockaddr_in)) != 0) {
        if (errno != EINPROGRESS) {
            code = kErrConnectTimeout;
        } else {
            // Wait for writability; a connect refused or reset is a failed
            // connect, not an open connection.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
            for (;;) {
                if (m_stop.load()) {
                    code = kErrConnectTimeout;
                    errno = ECANCELED;
                    break;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) {
                    code = kErrConnectTimeout;
                    errno = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, static_cast<int>(left < kConnectSliceMs ? left : kConnectSliceMs));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    code = kErrSelect;
                    break;
                }
                if (n == 0) continue;
                int soError = 0;
                socklen_t len = sizeof(soError);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
                if (soError != 0) {
                    code = kErrConnectTimeout;
                    errno = soError;
                }
                break;
            }
        }
    }
    if (code == 0 && !setBlocking(fd, true)) code = kErrBlocking;

    if (code != 0) {
        int socketError = errno;
        BRISEL_LOGE("tcp client: connect failed %d, errno %d\n", code, socketError);
        recordError(code, socketError);
        // Nothing runs on this connection any more: send refuses from now on.
        m_stop.store(true);
        int c, e;
        firstError(c, e);
        m_callback->onClose(c, e);
        return;
    }

    BRISEL_LOGI("tcp client: connected\n");
    // Marked before any thread starts: a close that follows onOpen at once
    // must find the send thread counted as running, or it would not wait
    // for what was queued.
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        m_senderRunning = true;
        m_writtenBytes = 0;
    }
    std::thread dispatch(&TCPClientPrivate::dispatchThread, this);
    std::thread sender(&TCPClientPrivate::sendThread, this, fd);
    std::thread receiver(&TCPClientPrivate::receiveThread, this, fd);
    receiver.join();
    // The connection is over: wake a write that the peer is not draining.
    ::shutdown(fd, SHUT_RDWR);
    m_sendQueue.halt();
    sender.join();
    m_recvQueue.halt();
    dispatch.join();
}

void TCPClientPrivate::wakeReceiver() {
    { std::lock_guard<std::mutex> lock(m_recvPoolMutex); }
    m_recvPoolReturned.notify_all();
}

TCPClientPrivate::Buffer TCPClientPrivate::takeRecvBuffer(int& made) {
    for (;;) {
        if (m_stop.load()) return nullptr;
        Buffer buf = m_recvPool.pop();
        if (buf && buf->capacity() > 0) return buf;
        if (buf) --made;  // an unusable buffer leaves the count
        if (made < kRecvBuffersMax) {
            ++made;
            return std::make_shared<brisel::DataWrapper>(kRecvBufferSize);
        }
        // Every buffer waits for onRecv: not reading leaves the bytes in the
        // socket, whose full window stops the server.
        std::unique_lock<std::mutex> lock(m_recvPoolMutex);
        m_recvPoolReturned.wait(lock, [this] { return m_stop.load() || !m_recvPool.empty(); });
    }
}

void TCPClientPrivate::receiveThread(int fd) {
    // The pool's own buffers count too: open filled it.
    int made = m_recvPool.size();
    while (!m_stop.load()) {
        Buffer buf = takeRecvBuffer(made);
        if (!buf) break;
        if (!buf->isValid()) {
            recordError(kErrNoMemory, 0);
            break;
        }
        ssize_t n = ::recv(fd, buf->data(), static_cast<size_t>(buf->capacity()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            // The peer's orderly close (kErrPeerClosed) is recorded nowhere:
            // the connection ends as after the caller's own close.
            break;
        }
        if (n < 0) {
            recordError(kErrRecv, errno);
            break;
        }
        buf->setLength(static_cast<int>(n));
        m_recvQueue.push(std::move(buf));
    }
    m_stop.store(true);
}

void TCPClientPrivate::sendThread(int fd) {
    bool failed = false;
    while (!m_stop.load() && !failed) {
        Buffer buf = m_sendQueue.pop();
        if (!buf) continue;
        if (!buf->isValid()) {
            writtenOne();
            continue;
        }
        while (!m_stop.load() && buf->remaining() > 0) {
            ssize_t n = ::send(fd, buf->current(), static_cast<size_t>(buf->remaining()), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                // As in the receive thread, not recorded.
                failed = true;
                break;
            }
            if (n < 0) {
                // A peer that closed shows up here as EPIPE or ECONNRESET.
                recordError(kErrSend, errno);
                failed = true;
                break;
            }
            buf->advance(static_cast<int>(n));
            {
                std::lock_guard<std::mutex> lock(m_unsentMutex);
                m_writtenBytes += static_cast<uint64_t>(n);
            }
            m_unsentChanged.notify_all();
        }
        m_sendPool.push(std::move(buf));
        writtenOne();
    }
    m_stop.store(true);
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        m_senderRunning = false;
    }
    m_unsentChanged.notify_all();
    wakeReceiver();
}

void TCPClientPrivate::writtenOne() {
    {
        std::lock_guard<std::mutex> lock(m_unsentMutex);
        if (m_unsent > 0) --m_unsent;
    }
    m_unsentChanged.notify_all();
}

void TCPClientPrivate::dispatchThread() {
    int code, socketError;
    firstError(code, socketError);
    m_callback->onOpen(code, socketError);
    // Runs until the receive queue is halted and drained: what arrived
    // before the peer closed is delivered; after the caller's close nothing
    // more is.
    for (;;) {
        // Only a halted and drained queue yields an empty buffer.
        Buffer buf = m_recvQueue.pop();
        if (!buf) break;
        if (!m_closing.load() && buf->isValid()) m_callback->onRecv(buf->data(), buf->length());
        m_recvPool.push(std::move(buf));
        wakeReceiver();
    }
    firstError(code, socketError);
    m_callback->onClose(code, socketError);
}

}  // namespace NetRelay
