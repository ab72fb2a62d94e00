#pragma once

#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/socket/socket.h"

#include <memory>

namespace brisel {

// Non-blocking TCP socket driven by the input/output thread's libevent pump.
//
// - Connect posts its write watch to the input/output thread; the connect's
//   outcome is seen when the socket becomes writable: its pending error
//   (SO_ERROR) is read then, and a failed connect (refused, unreachable,
//   timed out) is reported as OnSocketError with the mapped code, never as
//   OnDataCanWrite.
// - A blocked Read arms a read watch that completes once (data, peer close or
//   error) and is then removed; a blocked or partial Write arms a write watch
//   that fires OnDataCanWrite once.
// - Writes use MSG_NOSIGNAL: a closed peer gives -12005, never SIGPIPE.
//
// Held by shared ownership (made by TCPSocketFactory, which fills the self
// reference); the connect task holds it weakly. Threads: see Socket.
class TCPSocket : public Socket {
public:
    explicit TCPSocket(const std::shared_ptr<ISocketCallback>& callback);
    ~TCPSocket() override;
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    void setSelf(const std::weak_ptr<TCPSocket>& self) { m_self = self; }

    int Open(int family) override;
    int bindToNetwork(int64_t networkId) override;
    int Connect(const SocketAddr& address) override;
    int Write(const uint8_t* data, int length) override;
    int Read(const std::shared_ptr<DataWrapper>& buffer) override;
    void Close() override;
    int fd() const override { return m_fd; }

    void DidCompleteRead();

private:
    class ReadWatcher : public Lite::MessagePumpLibevent::Watcher {
    public:
        explicit ReadWatcher(TCPSocket* socket) : m_socket(socket) {}
        void OnFileCanReadWithoutBlocking(int fd) override;
        void OnFileCanWriteWithoutBlocking(int fd) override {}

    private:
        TCPSocket* m_socket;  // owner; outlives the watch
    };
    class WriteWatcher : public Lite::MessagePumpLibevent::Watcher {
    public:
        explicit WriteWatcher(TCPSocket* socket) : m_socket(socket) {}
        void OnFileCanReadWithoutBlocking(int fd) override {}
        void OnFileCanWriteWithoutBlocking(int fd) override;

    private:
        TCPSocket* m_socket;  // owner; outlives the watch
    };

    int internalRead(DataWrapper* buffer);
    bool watchWrite();
    void didBecomeWritable();

    std::weak_ptr<TCPSocket> m_self;
    Lite::MessagePumpLibevent::FdWatchController m_readController;
    Lite::MessagePumpLibevent::FdWatchController m_writeController;
    ReadWatcher m_readWatcher{this};
    WriteWatcher m_writeWatcher{this};
    int m_fd = -1;
    // Set by a started connect until its first writable notice, which then
    // reports the connect's outcome.
    bool m_connecting = false;
    std::weak_ptr<ISocketCallback> m_callback;
    std::shared_ptr<DataWrapper> m_pendingRead;  // buffer of the armed read watch
};

}  // namespace brisel
