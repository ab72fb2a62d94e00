#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// A loopback UDP relay that drops a share of the datagrams passing through
// it, in each direction, from a seeded generator. Clients send to port();
// each client address gets its own socket towards the target port, so the
// answers find their way back.
class UdpLossRelay {
public:
    UdpLossRelay(int targetPort, double lossPercent, uint64_t seed);
    ~UdpLossRelay();
    UdpLossRelay(const UdpLossRelay&) = delete;
    UdpLossRelay& operator=(const UdpLossRelay&) = delete;

    // Binds 127.0.0.1:port (0: a free port); false on failure.
    bool start(int port = 0);
    void stop();
    int port() const { return m_port; }
    uint64_t forwarded() const { return m_forwarded.load(); }
    uint64_t dropped() const { return m_dropped.load(); }

private:
    void loop();
    bool drop();

    const int m_targetPort;
    const double m_lossPercent;
    uint64_t m_random;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_forwarded{0};
    std::atomic<uint64_t> m_dropped{0};
    std::thread m_thread;
    std::map<std::string, int>
        m_upstream;  // client "ip:port" -> socket towards the target (relay thread only)
    std::map<int, std::string> m_clients;  // the reverse
};
