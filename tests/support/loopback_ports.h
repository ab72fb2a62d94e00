#pragma once

// Loopback TCP listeners for test peers, and ports on which a connect fails
// in a known way, for tests of connect errors and time-outs. The classes own
// their descriptors and close them when destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace test_support {

// A TCP socket bound to an ephemeral port of 127.0.0.1.
class LoopbackSocket {
public:
    LoopbackSocket() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(m_address);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address)) == 0;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &len);
    }
    ~LoopbackSocket() { ::close(m_fd); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return m_fd; }
    // False when bind failed (the port is then meaningless).
    bool bound() const { return m_bound; }
    // The bound address, with the port the system chose.
    const sockaddr_in& address() const { return m_address; }
    int port() const { return ntohs(m_address.sin_port); }

private:
    int m_fd = -1;
    bool m_bound = false;
    sockaddr_in m_address{};
};

// Binds the TCP socket fd to 127.0.0.1:port (0 lets the system choose) with
// SO_REUSEADDR and listens; returns the bound port, or -1. fd stays the
// caller's either way.
inline int listenOnLoopback(int fd, int port, int backlog = 64) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(sin);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return -1;
    return ntohs(sin.sin_port);
}

// A port that is bound but not listening: a connect to it is refused.
using RefusingPort = LoopbackSocket;

// A loopback listener whose accept queue is full, so the next connect is
// never answered (its SYN is dropped) and times out.
class UnansweringListener {
public:
    UnansweringListener() {
        ::listen(m_socket.fd(), 0);
        for (int i = 0; i < 2; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<const sockaddr*>(&m_socket.address()), sizeof(sockaddr_in));
            m_fillers.push_back(c);
        }
        usleep(50000);  // lets the fillers' handshakes fill the queue
    }
    // The fillers go first, then the listener (a member, closed after).
    ~UnansweringListener() {
        for (int c : m_fillers) ::close(c);
    }
    UnansweringListener(const UnansweringListener&) = delete;
    UnansweringListener& operator=(const UnansweringListener&) = delete;

    bool bound() const { return m_socket.bound(); }
    int port() const { return m_socket.port(); }

private:
    LoopbackSocket m_socket;  // listening
    std::vector<int> m_fillers;
};

}  // namespace test_support
