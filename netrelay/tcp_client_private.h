#pragma once

#include "netrelay/net_relay_client.h"

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/safe_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace NetRelay {

// The plain TCP client: one connection to a dotted IPv4 endpoint, carrying
// the caller's bytes unchanged (the caller runs its own framing and sends
// the proxy authorisation itself).
//
// Threads: open starts a connect thread, which connects and then runs and
// supervises three more: dispatch (every callback), send and receive. When
// the connect fails, onClose comes from the connect thread and onOpen never.
// Otherwise onOpen and onClose come once each per open, from the dispatch
// thread. close (and the destructor) return only after all of these threads
// have ended, so they must not be called from inside a callback.
//
// How a connection ends is told by onClose: (0, 0) after the caller's own
// close and when the peer closed it in order (a read or write that gave 0,
// kErrPeerClosed, is recorded nowhere, so that a server closing after its
// exit message ends the session as "disconnect ok"); (-2007, errno) for a read
// failure, the receive timeout included (EAGAIN); (-2006, errno) for a write
// failure; the connect codes -2003, -2005, -2010..-2014 with errno.
// Everything received before a peer close or a failure is delivered before
// onClose; received buffers still queued when the caller closes are dropped.
//
// close winds the connection down and returns when all of the client's
// threads have ended; it does nothing when no socket is open. Before it
// shuts the socket, the send thread writes out what send had queued: a peer
// that reads gets every byte queued before close, in order. The wait is
// bounded: close gives up when no byte has gone out for kCloseFlushStallMs
// (a peer that does not read), and in any case after kCloseFlushMaxMs, so
// close returns within about kCloseFlushMaxMs plus the threads' wind-down.
// It does not wait while the connect is still in progress. Bytes queued but
// not yet written when the connection ends (a failure, the peer's close, or
// close giving up) are dropped.
//
// Receive memory is bounded: at most kRecvBuffersMax buffers are in flight
// between the receive and the dispatch thread. When all of them wait for a
// slow onRecv, the receive thread stops reading until one comes back, so
// TCP's own window slows the server; nothing is dropped.
//
// open, send, setRecvTimeout and close belong to one caller thread at a time.
class TCPClientPrivate : public NetRelayClient {
public:
    // Size of each receive buffer, bytes.
    static constexpr int kRecvBufferSize = 8192;
    // Receive buffers one connection may hold (queued or being delivered).
    static constexpr int kRecvBuffersMax = 64;
    // Starting size of each send buffer, bytes; a buffer grows to the
    // largest message it carried.
    static constexpr int kSendBufferSize = 1024;
    // Socket receive buffer asked for, bytes.
    static constexpr int kSocketRecvBuffer = 0x200000;
    // How long the connect may take, milliseconds.
    static constexpr int kConnectTimeoutMs = 9000;
    // close's wait for queued bytes to be written: given up after this long
    // without a byte written, and after kCloseFlushMaxMs in all; milliseconds.
    static constexpr int kCloseFlushStallMs = 1000;
    static constexpr int kCloseFlushMaxMs = 5000;
    struct CloseFlushLimits {
        int stallMs;
        int maxMs;
    };

    // With kCloseFlushStallMs and kCloseFlushMaxMs.
    TCPClientPrivate();
    // Other limits for close's wait (tests stretch one to show the other).
    explicit TCPClientPrivate(const CloseFlushLimits& limits);
    ~TCPClientPrivate() override;

    NetRelayProtoType getProtoType() override { return kNetRelayProtoTcp; }
    int open(const char* host, int port, NetRelayCallback* callback) override;
    void close() override;
    int send(const void* data, int length) override;
    void setRecvTimeout(int milliseconds) override;

private:
    using Buffer = std::shared_ptr<brisel::DataWrapper>;

    void connectThread(int fd);
    void receiveThread(int fd);
    void sendThread(int fd);
    void dispatchThread();
    // Records (code, socketError) as the first error unless one is recorded
    // or the connection is already winding down.
    void recordError(int code, int socketError);
    void firstError(int& code, int& socketError);
    void clearQueues();
    // Receive thread: a free buffer, made while fewer than kRecvBuffersMax
    // exist; waits for the dispatch thread to return one. Null on stop.
    Buffer takeRecvBuffer(int& made);
    // Wakes a receive thread waiting for a buffer (a buffer came back or the
    // connection winds down).
    void wakeReceiver();
    // Send thread: one queued buffer is written out (or dropped).
    void writtenOne();

    const std::chrono::milliseconds m_closeFlushStall;
    const std::chrono::milliseconds m_closeFlushMax;
    std::atomic<bool> m_stop{false};     // the connection must wind down
    std::atomic<bool> m_closing{false};  // the caller's close is in progress
    std::atomic<int> m_recvTimeoutMs{16000};
    int m_socket = -1;              // owned by the caller's thread; workers get a copy
    unsigned char m_peer[16] = {};  // sockaddr_in of the peer
    NetRelayCallback* m_callback = nullptr;

    SQueue::BlockingSafeQueue<Buffer> m_sendQueue;  // caller -> send thread
    SQueue::BlockingSafeQueue<Buffer> m_recvQueue;  // receive thread -> dispatch thread
    SQueue::SafeQueue<Buffer> m_recvPool;           // filled by dispatch, drained by receive
    std::mutex m_recvPoolMutex;                     // pairs with m_recvPoolReturned
    std::condition_variable m_recvPoolReturned;
    SQueue::SafeQueue<Buffer> m_sendPool;  // filled by send thread, drained by the caller
    // Buffers queued and not yet written out: close lets the send thread
    // write them (within its bounds) before it shuts the socket.
    std::mutex m_unsentMutex;
    std::condition_variable m_unsentChanged;  // a buffer or some bytes went out, or the sender ended
    int m_unsent = 0;
    // Set by the connect thread before the send thread starts, cleared by
    // the send thread as it ends.
    bool m_senderRunning = false;
    uint64_t m_writtenBytes = 0;  // written by this connection's send thread, bytes

    std::mutex m_errorMutex;
    int m_firstCode = 0;
    int m_firstSocketError = 0;

    std::thread m_connectThread;
};

}  // namespace NetRelay
