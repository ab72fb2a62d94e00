#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/common/safe_queue.h"
#include "brisel-sdk/connection/base_connection.h"
#include "brisel-sdk/socket/socket.h"
#include "brisel-sdk/socket/socket_factory.h"

namespace brisel {

// The TCP kind of Connection: one non-blocking TCPSocket.
//
// Sending: while the socket takes data it is written at once. Data the socket
// cannot take is copied once into a pooled buffer and waits: the partly sent
// buffer as the cache buffer, the rest in the send queue, which the socket's
// write watch drains in order (flush). Send order is byte-exact. send refuses
// (without closing) when more than kMaxQueuedBuffers wait (-12028) or data
// has waited longer than key 3 (-12029).
//
// Room: callers that plan with sendRoomBytes (kSendRoomBytes less what
// waits) are never refused for the buffer count. A write shorter than
// kCoalesceBelowBytes joins the newest waiting buffer when it fits there, and
// a waiting buffer is made with at least kRecvBufferBytes, so the headers,
// acknowledgements and small frames of a stream protocol do not use a buffer
// each. A buffer begun by a longer write holds kCoalesceBelowBytes or more; one
// begun by a shorter write follows one that could not take that write, and
// the two hold more than kRecvBufferBytes: the waiting buffers hold
// kCoalesceBelowBytes each on average, and kSendRoomBytes of them stay well
// below kMaxQueuedBuffers.
//
// Receiving: in rounds of at most kMaxReadsPerRound socket reads; every chunk
// goes to onRecv in the buffer it was read into, and a replacement comes from
// the buffer pool. A full round posts its continuation; each round ends with
// onReadDone.
//
// Errors (socket, flush write, read, onRecv, time-outs) end the connection
// through internalDealWithError: one onError, then state 6.
//
// Held by shared ownership; continuations hold it weakly. Threads: the
// input/output thread only; the buffer pool is shared and locks itself.
class TcpConnection : public BaseConnection,
                      public ISocketCallback,
                      public std::enable_shared_from_this<TcpConnection> {
public:
    static constexpr int kRecvBufferBytes = 32768;
    static constexpr int kMaxQueuedBuffers = 320;
    static constexpr int kMaxReadsPerRound = 20;
    static constexpr int kMinConnectTimeoutMs = 1000;
    static constexpr int kDefaultConnectTimeoutMs = 9000;
    static constexpr int64_t kSendRoomBytes = 4 * 1024 * 1024;
    static constexpr int kCoalesceBelowBytes = 16 * 1024;
    // A waiting buffer grown past this for one long write is freed once
    // written instead of going back to the buffer pool, which would otherwise
    // keep one that long for every buffer such writes passed through.
    static constexpr int kPoolKeepBytes = 128 * 1024;
    static_assert(kSendRoomBytes / kCoalesceBelowBytes + 64 <= kMaxQueuedBuffers,
                  "a caller within the room must not reach the buffer count");
    static_assert(2 * kCoalesceBelowBytes <= kRecvBufferBytes, "two short writes fit one buffer");

    TcpConnection(std::shared_ptr<MemoryPool<DataWrapper>> bufferPool, ISocketFactory* socketFactory);
    ~TcpConnection() override;

    int open(const SocketAddr& address, int timeout) override;
    int send(const uint8_t* data, int length) override;
    // kSendRoomBytes less the bytes waiting for the socket; any thread.
    int64_t sendRoomBytes() const override;
    void close() override;
    void setExtraText(const std::string&) override {}
    void internalDealWithError(int code, const std::string& message) override;

    void OnSocketError(Socket* socket, int code) override;
    void OnDataRead(Socket* socket) override;
    void OnDataCanWrite(Socket* socket) override;

private:
    // A pooled buffer that can hold length bytes, or null when growing it
    // failed.
    std::shared_ptr<DataWrapper> takeSendBuffer(int length);
    int innerSendNotFullData(const uint8_t* data, int length, int sent);
    int allocAndPushData(const uint8_t* data, int length);
    void internalFlushCacheData();
    void internalRecvDataWithMultiTimes();
    void postRecvRound();

    std::shared_ptr<DataWrapper> m_recvBuffer;  // next chunk; handed to onRecv when filled
    std::shared_ptr<Socket> m_socket;           // made by open
    std::shared_ptr<MemoryPool<DataWrapper>> m_bufferPool;
    ISocketFactory* m_socketFactory;  // process-wide, never freed
    SafeQueue<std::shared_ptr<DataWrapper>> m_sendQueue;
    std::shared_ptr<DataWrapper> m_cacheBuffer;  // being written; its offset marks what went out
    // The newest buffer of the send queue while it is there: small writes join it.
    std::shared_ptr<DataWrapper> m_queueTail;
    // Bytes taken and not yet written to the socket (the cache buffer's rest
    // and the queue). Written on the input/output thread, read on any.
    std::atomic<int64_t> m_waitingBytes{0};
    bool m_writable = true;  // false while data waits for the socket
    bool m_connectedOnce = false;
};

}  // namespace brisel
