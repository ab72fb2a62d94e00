#pragma once

// A loopback HTTP server that misbehaves on purpose, for tests of what a
// client does against a broken or hostile service: it reads each request's
// head and hands the connection to the test's behaviour (an endless body, a
// stall, ...). One thread; one connection at a time. The behaviour must
// return once stopping() is true; stop() (and the destructor) set it, shut
// the open connection down and join.

#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class HostileHttpServer {
public:
    // fd is the connection (blocking); the head is the request up to and
    // including its blank line.
    using Behaviour = std::function<void(int fd, const std::string& head, HostileHttpServer& server)>;

    explicit HostileHttpServer(Behaviour behaviour) : m_behaviour(std::move(behaviour)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = listenOnLoopback(m_listen, 0);
        if (m_port > 0) m_thread = std::thread([this] { serve(); });
    }
    ~HostileHttpServer() { stop(); }
    HostileHttpServer(const HostileHttpServer&) = delete;
    HostileHttpServer& operator=(const HostileHttpServer&) = delete;

    bool started() const { return m_port > 0; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    bool stopping() const { return m_stop.load(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop.exchange(true)) return;
            if (m_connection >= 0) ::shutdown(m_connection, SHUT_RDWR);
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
    }

    // Requests whose head has been read so far.
    int requests() const { return m_requests.load(); }
    // Waits until `count` requests arrived; false after `limitMs`.
    bool waitForRequests(int count, int limitMs = 30000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                                  [&] { return m_requests.load() >= count; });
    }
    // Waits until the client closed the connection the behaviour runs on
    // (or the server stops); for behaviours that stall.
    static bool waitForClose(int fd, const HostileHttpServer& server) {
        while (!server.stopping()) {
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, 50);
            if (n > 0) {
                char byte;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
            }
        }
        return false;
    }

    // Body bytes the behaviour reports as sent (it calls addSent).
    void addSent(uint64_t bytes) { m_sent += bytes; }
    uint64_t sent() const { return m_sent.load(); }

private:
    void serve() {
        while (!m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_stop.load()) {
                    ::close(fd);
                    break;
                }
                m_connection = fd;
            }
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_requests;
                }
                m_changed.notify_all();
                m_behaviour(fd, head, *this);
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_connection = -1;
            }
            ::close(fd);
        }
    }

    Behaviour m_behaviour;
    int m_listen = -1;
    int m_port = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<uint64_t> m_sent{0};
    std::mutex m_lock;  // guards m_connection; pairs with m_changed
    std::condition_variable m_changed;
    int m_connection = -1;
    std::thread m_thread;
};

// Behaviours.

// A 200 answer whose chunked body never ends (no length announced).
inline void sendEndlessChunkedBody(int fd, const std::string&, HostileHttpServer& server) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!writeAll(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size())) return;
    std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    while (!server.stopping()) {
        if (!writeAll(fd, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())) return;
        server.addSent(0x10000);
    }
}

// A 200 answer announcing a huge length, then sending bytes until the client leaves.
inline void sendHugeAnnouncedBody(int fd, const std::string&, HostileHttpServer& server) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
    if (!writeAll(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size())) return;
    std::string block(0x10000, '[');
    while (!server.stopping()) {
        if (!writeAll(fd, reinterpret_cast<const uint8_t*>(block.data()), block.size())) return;
        server.addSent(block.size());
    }
}

// Reads the request, then never answers.
inline void stall(int fd, const std::string&, HostileHttpServer& server) {
    HostileHttpServer::waitForClose(fd, server);
}

}  // namespace test_support
