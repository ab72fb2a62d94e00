#pragma once

#include <memory>

#include "brisel-sdk/socket/datagram_batch.h"
#include "brisel-sdk/socket/socket.h"
#include "brisel-sdk/base/message_loop/message_pump_libevent.h"

namespace brisel {

// Non-blocking connected UDP socket driven by the input/output thread's
// libevent pump. Connect fixes the peer at once; Write sends one datagram and
// never watches; a blocked Read arms a read watch that completes once.
// ReadBatch and WriteBatch move up to kMaxBatch datagrams per system call
// (recvmmsg, sendmmsg); ReadBatch keeps one read watch armed from its first
// call until Close or an error. A socket is read with Read or with
// ReadBatch, not both.
//
// Empty datagrams carry nothing for any user of this socket and are skipped:
// Read and the read watch go on to the next datagram, so an empty datagram is
// neither data nor an error (a batch may hold them as slots of length 0, and
// one made only of them counts as nothing read).
//
// Held by shared ownership; no self reference (the socket posts nothing).
// Threads: see Socket.
class UDPSocket : public Socket {
public:
    explicit UDPSocket(const std::shared_ptr<ISocketCallback>& callback);
    ~UDPSocket() override;
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    int Open(int family) override;
    int bindToNetwork(int64_t networkId) override;
    int Connect(const SocketAddr& address) override;
    int Write(const uint8_t* data, int length) override;
    int Read(const std::shared_ptr<DataWrapper>& buffer) override;
    int ReadBatch(const std::shared_ptr<DatagramBatch>& batch) override;
    int WriteBatch(const DatagramBatch& batch, int from) override;
    void Close() override;
    int fd() const override { return m_fd; }

    // Datagrams one batch call moves at most; larger batches are read or
    // sent in part.
    static constexpr int kMaxBatch = 64;

    void DidCompleteRead();

private:
    class ReadWatcher : public Lite::MessagePumpLibevent::Watcher {
    public:
        explicit ReadWatcher(UDPSocket* socket) : m_socket(socket) {}
        void OnFileCanReadWithoutBlocking(int fd) override;
        void OnFileCanWriteWithoutBlocking(int fd) override {}

    private:
        UDPSocket* m_socket;  // owner; outlives the watch
    };
    // Present for symmetry with the TCP socket; never armed.
    class WriteWatcher : public Lite::MessagePumpLibevent::Watcher {
    public:
        void OnFileCanReadWithoutBlocking(int fd) override {}
        void OnFileCanWriteWithoutBlocking(int fd) override;
    };

    int internalRead(DataWrapper* buffer);
    int internalReadBatch(DatagramBatch* batch);
    void stopBatchWatch();

    Lite::MessagePumpLibevent::FdWatchController m_readController;
    Lite::MessagePumpLibevent::FdWatchController m_writeController;
    ReadWatcher m_readWatcher{this};
    WriteWatcher m_writeWatcher;
    int m_fd = -1;
    std::weak_ptr<ISocketCallback> m_callback;
    std::shared_ptr<DataWrapper> m_pendingRead;     // buffer of the armed read watch
    std::shared_ptr<DatagramBatch> m_pendingBatch;  // the batch the read watch fills
    bool m_batchWatched = false;                    // ReadBatch's lasting read watch is armed
};

}  // namespace brisel
