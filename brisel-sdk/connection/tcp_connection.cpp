/*
 * Runs one TCP connection on the IO thread: socket events drive connecting, reading and flushing,
 * and the callback receives data and errors. Outgoing bytes go straight to the socket while
 * m_writable is set. Once the socket takes less than offered, the flag drops and later data waits,
 * first in m_cacheBuffer (the buffer being written), then in m_sendQueue. The flush empties them
 * in that order before setting the flag again, which keeps the byte stream in order.
 * m_waitingBytes counts what is accepted but not yet written.
 */
#include "brisel-sdk/connection/tcp_connection.h"

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/common/brisel_errors.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace brisel {

// A null pool is replaced by a private one, so the send and receive paths use m_bufferPool without
// checking it. The factory is held as a raw pointer and must still exist when open() runs.
TcpConnection::TcpConnection(std::shared_ptr<MemoryPool<DataWrapper>> bufferPool,
                             ISocketFactory* socketFactory)
    : BaseConnection(kConnectionTypeTcp),
      m_recvBuffer(std::make_shared<DataWrapper>(kRecvBufferBytes)),
      m_bufferPool(bufferPool ? std::move(bufferPool) : std::make_shared<MemoryPool<DataWrapper>>()),
      m_socketFactory(socketFactory) {}

TcpConnection::~TcpConnection() {
    if (m_socket) m_socket->Close();
}

// Starts the connect and does not wait for it. Even when Connect returns 0 the state stays at
// connecting; the first write event in OnDataCanWrite makes it connected. Both 0 and
// kSocketErrIoPending therefore mean the attempt is under way.
int TcpConnection::open(const SocketAddr& address, int timeout) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    SocketAddr peer = address;
    m_name = peer.toString(true);

    std::shared_ptr<TcpConnection> self = shared_from_this();  // throws bad_weak_ptr without a shared owner
    if (!m_socketFactory) return kSocketErrFailed;
    m_socket = m_socketFactory->create(self);
    if (!m_socket) return kSocketErrFailed;
    int result = m_socket->Open(AF_INET);
    if (result != 0) {
        BRISEL_LOGD("TcpSocket Open fail, ret:%d \n", result);
        return result;
    }
    // A tag of 0 means no particular network. The bind has to precede Connect to have a say in the
    // route.
    if (getTag() != 0) {
        result = m_socket->bindToNetwork(getTag());
        if (result != 0) return result;
    }
    // Set before Connect because OnDataCanWrite takes a write event as the end of the connect only
    // in this state.
    setState(kConnStateConnecting);
    result = m_socket->Connect(peer);
    if (result == 0 || result == kSocketErrIoPending) {
        m_connectStartMs = nowMillis();
        // A value below the minimum, including 0 and negatives, becomes the default and is not
        // raised to the minimum.
        if (timeout < kMinConnectTimeoutMs) {
            BRISEL_LOGE("open timeout is invalid(%d), use default conn timeout\n", timeout);
            timeout = kDefaultConnectTimeoutMs;
        }
        setConnectionConfig(kConnectionConnectTimeout, timeout);
    }
    return result;
}

void TcpConnection::OnSocketError(Socket*, int code) { internalDealWithError(code, "TCP Socket Hit Error"); }

void TcpConnection::OnDataRead(Socket*) { internalRecvDataWithMultiTimes(); }

void TcpConnection::OnDataCanWrite(Socket*) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // The first write event while connecting is the sign that the connect has finished; every
    // later one asks for a flush.
    if (!m_connectedOnce && state() == kConnStateConnecting) {
        m_connectedOnce = true;
        setState(kConnStateConnected);
        m_lastRecvMs = nowMillis();
        internalRecvDataWithMultiTimes();
        return;
    }
    // The posted task holds only a weak pointer, so a waiting flush does not prolong the life of a
    // connection its owner has dropped.
    std::weak_ptr<TcpConnection> weak = shared_from_this();
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<TcpConnection> connection = weak.lock();
        if (!connection) {
            BRISEL_LOGV("TcpConnection has been free in internalFlushCacheData\n");
            return;
        }
        connection->internalFlushCacheData();
    });
}

// Queueing does not check this figure, so the waiting bytes can exceed kSendRoomBytes. With 300
// bytes too many the result is 0, not -300.
int64_t TcpConnection::sendRoomBytes() const {
    return std::max<int64_t>(0, kSendRoomBytes - m_waitingBytes.load());
}

// The pool may hand out a buffer smaller than asked for, which is grown here. Null means the
// growth failed.
std::shared_ptr<DataWrapper> TcpConnection::takeSendBuffer(int length) {
    std::shared_ptr<DataWrapper> buffer = m_bufferPool->get(length);
    if (buffer->capacity() < length && !buffer->resize(length)) return nullptr;
    return buffer;
}

// A return value equal to length means the bytes were accepted, not that they have reached the
// socket; the rest may be waiting for a flush.
int TcpConnection::send(const uint8_t* data, int length) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (state() != kConnStateConnected) return kConnErrNotConnected;
    if (length < 0 || (!data && length > 0)) return kSocketErrInvalidArgument;
    if (length == 0) return 0;

    // Writing directly is allowed only while nothing is waiting, otherwise new bytes would
    // overtake queued ones.
    if (m_writable) {
        int result = m_socket->Write(data, length);
        if (result == length) {
            addSendBytes(result);
            return result;
        }
        if (result > 0) {
            addSendBytes(result);
            return innerSendNotFullData(data, length, result);
        }
        if (result != kSocketErrIoPending) {
            BRISEL_LOGW("[No.%d] send IO error:%d\n", getConnId(), result);
            return result;
        }
        m_writable = false;
        m_cacheTimeMs = nowMillis();
        BRISEL_LOGW("[No.%d] send IO pending\n", getConnId());
        return allocAndPushData(data, length);
    }

    int writeTimeout = getConnectionConfig(kConnectionWriteTimeout);
    // The clock restarts at each flush that leaves data behind, so this measures the time since
    // the last such attempt, not the age of the oldest byte.
    if (m_cacheTimeMs != 0 && nowMillis() - m_cacheTimeMs > writeTimeout) {
        BRISEL_LOGE("send timeout kConnectionWriteTimeout:%d\n", writeTimeout);
        return kConnErrSendTimeout;
    }
    return allocAndPushData(data, length);
}

// Keeps the whole message and skips the written part. With length 1000 and sent 400, the buffer
// starts at offset 400, 600 bytes are added to the waiting count and 1000 is returned, since the
// caller has nothing left to send. m_cacheBuffer must be empty on entry, which m_writable being
// true ensures.
int TcpConnection::innerSendNotFullData(const uint8_t* data, int length, int sent) {
    std::shared_ptr<DataWrapper> buffer = takeSendBuffer(length);
    if (!buffer) return kConnErrBufferGrowFailed;
    buffer->assign(data, length);
    buffer->advance(sent);
    m_cacheBuffer = buffer;
    m_waitingBytes.fetch_add(length - sent);
    BRISEL_LOGW("[No.%d] send some data(%d), just use cache_send_data to cache, cap:%d, len:%d, offset:%d\n",
                getConnId(), sent, buffer->capacity(), buffer->length(), sent);
    m_writable = false;
    m_cacheTimeMs = nowMillis();
    return length;
}

// Small writes join the last queued buffer when they fit. If it has capacity 2000 and length 1500,
// a small write of 300 is appended, while one of 600 needs a buffer of its own.
int TcpConnection::allocAndPushData(const uint8_t* data, int length) {
    if (length < kCoalesceBelowBytes && m_queueTail &&
        m_queueTail->capacity() - m_queueTail->length() >= length) {
        // Nothing of a queued buffer has been written yet (offset 0).
        std::memcpy(m_queueTail->data() + m_queueTail->length(), data, static_cast<size_t>(length));
        m_queueTail->setLength(m_queueTail->length() + length);
        m_waitingBytes.fetch_add(length);
        return length;
    }
    // The limit counts buffers, not bytes, so a write that fits the tail is still accepted when
    // the queue is full.
    if (m_sendQueue.size() > kMaxQueuedBuffers) {
        BRISEL_LOGE("cache send data too much data:%d\n", m_sendQueue.size());
        return kConnErrSendQueueFull;
    }
    // Room for small writes behind this one.
    std::shared_ptr<DataWrapper> buffer = takeSendBuffer(std::max(length, kRecvBufferBytes));
    if (!buffer) return kConnErrBufferGrowFailed;
    buffer->assign(data, length);
    m_sendQueue.push(buffer);
    m_queueTail = buffer;
    m_waitingBytes.fetch_add(length);
    return length;
}

void TcpConnection::internalFlushCacheData() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_socket) return;
    for (;;) {
        // A partly written buffer goes first; taking from the queue before it is finished would
        // mix two messages.
        if (!m_cacheBuffer) {
            if (m_sendQueue.empty()) break;
            m_cacheBuffer = m_sendQueue.pop();
            // Being written now: nothing may join it any more.
            if (m_cacheBuffer == m_queueTail) m_queueTail.reset();
            BRISEL_LOGD("[No.%d] try send cacheData in queue, sparelen:%d, totallen:%d\n", getConnId(),
                        m_cacheBuffer->remaining(), m_cacheBuffer->length());
        } else {
            BRISEL_LOGD("[No.%d] try send cache send data, sparelen:%d, totallen:%d\n", getConnId(),
                        m_cacheBuffer->remaining(), m_cacheBuffer->length());
        }
        int remaining = m_cacheBuffer->remaining();
        int result = m_socket->Write(m_cacheBuffer->current(), remaining);
        if (result == remaining) {
            addSendBytes(result);
            m_waitingBytes.fetch_sub(result);
            BRISEL_LOGD("[No.%d] flush send cache data succ, just recycle data\n", getConnId());
            // Emptied before it goes back to the pool. Buffers above kPoolKeepBytes are released
            // instead, so one large message does not keep its memory in the pool.
            m_cacheBuffer->setLength(0);
            if (m_cacheBuffer->capacity() <= kPoolKeepBytes) m_bufferPool->put(std::move(m_cacheBuffer));
            m_cacheBuffer.reset();
            continue;
        }
        if (result == kSocketErrIoPending) {
            BRISEL_LOGV("[No.%d] flush send cache data pending, just watch write..\n", getConnId());
        } else if (result < 0) {
            BRISEL_LOGW("[No.%d] flush send cache data error(%d), just callback\n", getConnId(), result);
            internalDealWithError(result, "Write Error in internalFlushCacheData");
            return;
        } else {
            // If 250 of 600 remaining bytes were taken, the waiting count drops by 250 and the
            // next flush begins with the other 350.
            addSendBytes(result);
            m_waitingBytes.fetch_sub(result);
            m_cacheBuffer->advance(result);
            BRISEL_LOGW(
                "[No.%d] flush send some data(%d), just use cache_send_data to cache, cap:%d, len:%d, "
                "offset:%d\n",
                getConnId(), result, m_cacheBuffer->capacity(), m_cacheBuffer->length(),
                m_cacheBuffer->length() - m_cacheBuffer->remaining());
        }
        // The socket's write watch brings the flush back.
        m_writable = false;
        m_cacheTimeMs = nowMillis();
        return;
    }
    // Reached only with both the cache buffer and the queue empty, so send() may write directly
    // again. A zero time turns its timeout check off.
    m_writable = true;
    m_cacheTimeMs = 0;
    BRISEL_LOGW("[No.%d] cache_send_data_queue is empty, just break flush data\n", getConnId());
}

// Continues reading in a new task, which lets other work on the IO thread run between rounds.
void TcpConnection::postRecvRound() {
    std::weak_ptr<TcpConnection> weak = shared_from_this();
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<TcpConnection> connection = weak.lock();
        if (!connection) {
            BRISEL_LOGV("TcpConnection has been free in InternalRecvDataWithMultTimes\n");
            return;
        }
        connection->internalRecvDataWithMultiTimes();
    });
}

// Alternates between delivering a filled buffer and reading the next one, until the socket has no
// data, an error occurs, the state is closed or the read limit is reached.
void TcpConnection::internalRecvDataWithMultiTimes() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // The session may drop its last reference from inside a callback; keep
    // the connection alive until the round is done.
    std::shared_ptr<TcpConnection> keep = shared_from_this();
    int reads = 0;
    if (state() == kConnStateClosed) {
        BRISEL_LOGE("OnDataRead while break when state_ == closed\n");
    } else {
        for (;;) {
            if (m_recvBuffer->length() > 0) {
                addRecvBytes(m_recvBuffer->length());
                m_lastRecvMs = nowMillis();
                std::shared_ptr<IConnectionCallback> cb = callback();
                // A missing callback counts as an error and closes the connection, as does any
                // non-zero result from onRecv.
                int result = cb ? cb->onRecv(this, m_recvBuffer) : kConnErrNoCallback;
                if (result != 0) {
                    BRISEL_LOGE("[No.%d]onConnectionRecv error, ret = %d, \n", getConnId(), result);
                    internalDealWithError(result, "onConnectionRecv error");
                    break;
                }
                // The receiver keeps the filled buffer; read on into another.
                std::shared_ptr<DataWrapper> next = m_bufferPool->get(kRecvBufferBytes);
                if (!next->isValid()) next = std::make_shared<DataWrapper>(kRecvBufferBytes);
                next->setLength(0);
                m_recvBuffer = std::move(next);
                // onRecv may have closed the connection, so the state is checked again before
                // another read.
                if (state() == kConnStateClosed) {
                    BRISEL_LOGE("OnDataRead while break when state_ == closed\n");
                    break;
                }
                continue;
            }
            // The check comes after delivery, so the last permitted read is still handed over.
            // With a limit of 3, three reads and their deliveries happen before the next round is
            // posted.
            if (reads == kMaxReadsPerRound) {
                BRISEL_LOGD("OnDataRead while break when recv pkgs too much, read pkg num:%d\n", reads);
                postRecvRound();
                break;
            }
            if (!m_socket) break;
            int result = m_socket->Read(m_recvBuffer);
            ++reads;
            if (result == kSocketErrIoPending) break;  // the read watch reports the data
            if (result > 0) continue;
            // A result of 0 ends here too and closes the connection like a negative one.
            internalDealWithError(result, "TCP Socket Read fail");
            BRISEL_LOGE("OnDataRead while break recvData ret:%d\n", result);
            break;
        }
    }
    // Called at the end of each round, also after an error or when the state was already closed.
    if (std::shared_ptr<IConnectionCallback> cb = callback()) cb->onReadDone(this);
}

// The state check drops errors that arrive after closing. The socket is closed before onError, but
// the state changes after it, so the callback still sees the earlier state.
void TcpConnection::internalDealWithError(int code, const std::string& message) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (state() == kConnStateClosed) return;
    if (m_socket) m_socket->Close();
    BRISEL_LOGE("internalDealWithError error_code:%d detail:%s\n", code, message.c_str());
    if (std::shared_ptr<IConnectionCallback> cb = callback()) cb->onError(this, code, message);
    setState(kConnStateClosed);
}

// Closes without calling onError. The closed state then makes send() refuse data and a pending
// read round stop before touching the socket.
void TcpConnection::close() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (m_socket) m_socket->Close();
    setState(kConnStateClosed);
}

}  // namespace brisel
