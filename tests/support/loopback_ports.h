#pragma once

// Loopback TCP ports on which a connect fails in a known way, for tests of
// connect errors and time-outs. Each owns its descriptors and closes them when
// destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace test_support {

// A TCP socket bound to an ephemeral port of 127.0.0.1; the address (with the
// port the system chose) is written back into sin.
inline bool bindLoopback(int fd, sockaddr_in* sin) {
    *sin = sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*sin);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(sin), sizeof(*sin)) == 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(sin), &len);
    return bound;
}

// A port that is bound but not listening: a connect to it is refused.
class RefusingPort {
public:
    RefusingPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin;
        m_bound = bindLoopback(m_fd, &sin);
        m_port = ntohs(sin.sin_port);
    }
    ~RefusingPort() { ::close(m_fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    bool bound() const { return m_bound; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_bound = false;
};

// A loopback listener whose accept queue is full, so the next connect is
// never answered (its SYN is dropped) and times out.
class UnansweringListener {
public:
    UnansweringListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin;
        m_bound = bindLoopback(m_fd, &sin);
        ::listen(m_fd, 0);
        m_port = ntohs(sin.sin_port);
        for (int i = 0; i < 2; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
            m_fillers.push_back(c);
        }
        usleep(50000);  // lets the fillers' handshakes fill the queue
    }
    ~UnansweringListener() {
        for (int c : m_fillers) ::close(c);
        ::close(m_fd);
    }
    UnansweringListener(const UnansweringListener&) = delete;
    UnansweringListener& operator=(const UnansweringListener&) = delete;

    bool bound() const { return m_bound; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_bound = false;
    std::vector<int> m_fillers;
};

}  // namespace test_support
