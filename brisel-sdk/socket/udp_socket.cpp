/*
 * Moves datagrams to and from one connected peer, singly or in batches, without blocking. Both
 * ways of reading share one read controller and one watcher, and m_batchWatched decides which of
 * them a read notice serves. A single read gives up its buffer and watch when it completes, while
 * a batch read keeps both, so later notices refill the same batch. Open must come before Connect,
 * and Close ends either kind of read without telling the callback.
 */
#include "brisel-sdk/socket/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "brisel-sdk/log/log.h"
#include "brisel-sdk/socket/map_system_error.h"
#include "brisel-sdk/common/brisel_errors.h"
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

// Connecting a datagram socket sends nothing and only fixes the peer, so there is no pending state
// to wait for, and any code but kSocketOk is a failure. From then on the system delivers only
// datagrams from that address.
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
    // With no room in the buffer, each recv would return 0 and use up a datagram as if it were
    // empty.
    if (!buffer || !buffer->isValid() || buffer->capacity() <= 0) return kSocketErrInvalidArgument;
    // Only empty datagrams count towards the limit; an interrupted call is simply repeated. After
    // 64 empty ones the result is would-block, even if more are queued.
    for (int skipped = 0; skipped < kMaxEmptyDatagramsPerRead;) {
        // A datagram longer than the buffer is cut to its capacity, and the system discards the
        // rest.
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

int UDPSocket::internalReadBatch(DatagramBatch* batch) {
    if (m_fd < 0) return kSocketErrNotOpen;
    if (!batch) return kSocketErrInvalidArgument;
    batch->clear();
    // The arrays below hold kMaxBatch entries, so a batch with room for 100 datagrams gets at most
    // 64 per call.
    const int count = std::min(batch->capacity(), kMaxBatch);
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    for (int skipped = 0; skipped < kMaxEmptyDatagramsPerRead;) {
        // The headers are rebuilt for each round because recvmmsg writes its results into them.
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_base = batch->slot(i);
            vectors[i].iov_len = static_cast<size_t>(batch->datagramBytes());
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(m_fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return MapSystemError(errno);
        }
        int empty = 0;
        for (int i = 0; i < n; ++i) {
            batch->setLength(i, static_cast<int>(messages[i].msg_len));
            if (messages[i].msg_len == 0) ++empty;
        }
        // One datagram with content is enough to hand over the whole round: lengths 0, 120, 0 give
        // a size of 3, and the reader must pass over the empty slots.
        if (empty < n) {
            batch->setSize(n);
            return n;
        }
        // The limit is checked between rounds, so it can be overshot: with room for 10, empty
        // rounds stop after the seventh, at 70.
        skipped += n;
    }
    return kSocketErrIoPending;
}

int UDPSocket::ReadBatch(const std::shared_ptr<DatagramBatch>& batch) {
    if (m_fd < 0) return kSocketErrNotOpen;
    if (!batch) return kSocketErrInvalidArgument;
    // One watch for the socket's life rather than one per wait: a busy
    // socket would otherwise add and remove it with the pump for every few
    // datagrams.
    if (!m_batchWatched) {
        const int watched = watchPendingRead(m_fd, &m_readController, &m_readWatcher);
        // The pending code means the watch was armed; any other value is the failure to return.
        if (watched != kSocketErrIoPending) return watched;
        m_batchWatched = true;
    }
    // The watch stays armed after a successful call too, so the next read notice clears and
    // refills this batch. Its datagrams must be used before control goes back to the pump.
    m_pendingBatch = batch;
    const int result = internalReadBatch(batch.get());
    if (result < 0 && result != kSocketErrIoPending) stopBatchWatch();
    return result;
}

void UDPSocket::stopBatchWatch() {
    m_pendingBatch.reset();
    m_batchWatched = false;
    m_readController.StopWatchingFileDescriptor();
}

// Returns how many datagrams were sent counting from the given index, not the index reached. For a
// batch of 100 from 0, the first call offers 64 and the second 36; if the second takes 10, the
// result is 74 and the caller goes on from 74. No watch is armed on would-block, so the caller
// decides when to try again.
int UDPSocket::WriteBatch(const DatagramBatch& batch, int from) {
    if (m_fd < 0) return kSocketErrNotOpen;
    if (from < 0 || from >= batch.size()) return kSocketErrInvalidArgument;
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    int sent = 0;
    while (from + sent < batch.size()) {
        const int first = from + sent;
        const int count = std::min(batch.size() - first, kMaxBatch);
        for (int i = 0; i < count; ++i) {
            vectors[i].iov_base = const_cast<uint8_t*>(batch.data(first + i));
            vectors[i].iov_len = static_cast<size_t>(batch.length(first + i));
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(m_fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Earlier rounds have already gone out, so their count is returned in place of the
            // error.
            return sent > 0 ? sent : MapSystemError(errno);
        }
        sent += n;
        if (n < count) break;  // the next one failed; the caller learns why from a call at it
    }
    return sent;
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
    // This also stops a watch armed by Read, since both use m_readController. It must come before
    // the descriptor is closed and its number can be reused.
    stopBatchWatch();
    ::close(m_fd);
    m_fd = -1;
}

void UDPSocket::DidCompleteRead() {
    if (m_batchWatched) {
        if (!m_pendingBatch) return;
        // The batch is not released on success, unlike the buffer of a single read below.
        const int result = internalReadBatch(m_pendingBatch.get());
        if (result == kSocketErrIoPending) return;
        if (result < 0) stopBatchWatch();  // reported once; the watch ends with it
        std::shared_ptr<ISocketCallback> callback = m_callback.lock();
        if (!callback) return;
        // Nothing of this socket is touched after the callback, which may
        // destroy it.
        if (result < 0) {
            callback->OnSocketError(this, result);
        } else {
            callback->OnDataRead(this);
        }
        return;
    }
    int result = internalRead(m_pendingRead.get());
    // Would block (also after skipping empty datagrams): the watch stays.
    if (result == kSocketErrIoPending) return;
    // Cleared before the callback so that a Read made from it can arm a new watch and keep its
    // buffer.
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
    // Must stay the last statement: the callback may destroy the socket, and this watcher is a
    // member of it.
    m_socket->DidCompleteRead();
}

void UDPSocket::WriteWatcher::OnFileCanWriteWithoutBlocking(int fd) {
    BRISEL_LOGV("OnFileCanWriteWithoutBlocking..fd:%u\n", static_cast<unsigned>(fd));
}

}  // namespace brisel
