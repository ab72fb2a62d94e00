#pragma once

// The speed-test server on loopback: answers every HTTP GET with a large
// body sent at a set rate shared by all transfers, or stalls; plain connects
// (the latency phase) are accepted and closed.
//
// Threads: one accept thread and one thread per connection; every method may
// be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace speedtest_peer {

class SpeedTestPeer {
public:
    SpeedTestPeer() = default;
    ~SpeedTestPeer();
    SpeedTestPeer(const SpeedTestPeer&) = delete;
    SpeedTestPeer& operator=(const SpeedTestPeer&) = delete;

    // Listens on 127.0.0.1:port (0 = a free port); false on failure.
    bool start(int port = 0);
    // Closes every connection and joins the threads; safe to call twice.
    void stop();
    int port() const { return m_port; }

    // Body bytes per second over all transfers together.
    void setRate(int64_t bytesPerSecond);
    // While set, requests get no answer at all (until stop).
    void setStall(bool stall);

    // Request targets in arrival order ("/Test216MB.dat").
    std::vector<std::string> targets();
    // Waits up to timeoutMs for at least count requests.
    bool waitForRequests(size_t count, int timeoutMs);
    // Connections accepted so far (requests or not).
    int connections();
    // Waits up to timeoutMs for at least count connections.
    bool waitForConnections(int count, int timeoutMs);
    // Connections that ended without a request: the latency test's
    // connects.
    int plainConnects();
    // When the first connection was accepted and when the latest one ended,
    // steady-clock microseconds since its epoch; 0 before either happened.
    // Together: how long the tests took as this server saw them.
    int64_t firstConnectUs();
    int64_t lastEndUs();

private:
    void acceptLoop();
    void serve(int fd);

    int m_listen = -1;
    int m_wake = -1;  // eventfd, readable once stop began
    int m_port = 0;
    std::thread m_acceptor;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_stall = false;
    int64_t m_rate = 1 << 20;
    int64_t m_nextSendUs = 0;  // pacing: when the next chunk may go, steady clock
    std::vector<std::string> m_targets;
    int m_connections = 0;
    int m_plainConnects = 0;
    int64_t m_firstConnectUs = 0;
    int64_t m_lastEndUs = 0;
    std::vector<std::thread> m_workers;
    std::vector<int> m_fds;  // open connections, shut down by stop
};

}  // namespace speedtest_peer
