#pragma once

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

    TcpConnection(std::shared_ptr<MemoryPool<DataWrapper>> bufferPool, ISocketFactory* socketFactory);
    ~TcpConnection() override;

    int open(const SocketAddr& address, int timeout) override;
    int send(const uint8_t* data, int length) override;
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
    bool m_writable = true;                      // false while data waits for the socket
    bool m_connectedOnce = false;
};

}  // namespace brisel
