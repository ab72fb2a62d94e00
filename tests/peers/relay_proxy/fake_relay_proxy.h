#pragma once

#include "tests/peers/relay_proxy/bsx_relay.h"
#include "tests/peers/relay_proxy/proxy_request.h"
#include "tests/peers/relay_proxy/relay_backend.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace relay_proxy {

// How the proxy answers an ability-discussion request (code 0x40).
struct AbilityAnswer {
    enum class Kind {
        kMask,    // result 0 and the mask below
        kRefuse,  // a non-zero result
        kSilent,  // no answer; the connection stays open
        kRaw,     // the bytes of raw exactly, then close
    };
    Kind kind = Kind::kMask;
    uint16_t mask = 0x000F;
    uint16_t result = 1;  // for kRefuse
    std::vector<uint8_t> raw;
};

// How the proxy answers an authorisation request (code 1).
struct AuthAnswer {
    enum class Kind {
        kAccept,  // result 0, then the backend
        kRefuse,  // the result below, then close
        kSilent,  // no answer; the connection stays open
    };
    Kind kind = Kind::kAccept;
    uint16_t result = 0;  // for kRefuse
    uint16_t value = 0;   // the reply's value field
};

// A relay proxy on the loopback interface for tests: it reads the first
// request of every connection, records it, answers as configured and then
// hands accepted connections to the backend. Each connection runs on its
// own thread. Configure before start.
//
// It takes TCP connections and, on the same port number, BSX connections
// over UDP (see BsxRelay); a BSX connection is served exactly as a TCP one:
// the caller's request is the first bytes of its stream.
class FakeRelayProxy {
public:
    FakeRelayProxy();
    ~FakeRelayProxy();

    FakeRelayProxy(const FakeRelayProxy&) = delete;
    FakeRelayProxy& operator=(const FakeRelayProxy&) = delete;

    AbilityAnswer ability;
    AuthAnswer auth;
    std::shared_ptr<IRelayBackend> backend = makeEchoBackend();
    // Share of the BSX datagrams dropped in each direction, and the seed of
    // the drops.
    double bsxLossPercent = 0;
    uint64_t bsxLossSeed = 1;
    // FEC groups on what the proxy sends over BSX (none by default).
    RelayFec bsxFec;

    // Listens on 127.0.0.1:port, TCP and UDP (0 = a port free for both);
    // false on failure.
    bool start(int port = 0);
    // Closes the listener and every connection, and joins all threads.
    void stop();
    int port() const { return m_port; }

    // Every request read so far, in arrival order.
    std::vector<ProxyRequest> requests();
    // Connections accepted and connections whose first bytes were malformed.
    int connectionCount() const { return m_connections.load(); }
    int malformedCount() const { return m_malformed.load(); }
    // BSX connections taken, and BSX datagrams dropped by the loss setting.
    int bsxConnectionCount() const { return m_bsx ? m_bsx->connectionCount() : 0; }
    uint64_t bsxDropped() const { return m_bsx ? m_bsx->dropped() : 0; }
    // Segments the BSX clients say they rebuilt through FEC.
    uint64_t bsxClientRebuilt() const { return m_bsx ? m_bsx->clientRebuiltSegments() : 0; }
    // Waits up to timeoutMs for the number of requests to reach count.
    bool waitForRequests(size_t count, int timeoutMs);
    // Waits up to timeoutMs until every accepted connection has been closed
    // on the proxy's side (its descriptors are this process's too).
    bool waitIdle(int timeoutMs);

private:
    bool listen(int port);
    void addConnection(int fd);
    void acceptLoop();
    void serveConnection(int fd);
    void answerAbility(int fd);
    void answerAuth(int fd, std::vector<uint8_t> early);
    void waitForClose(int fd);

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_malformed{0};
    std::thread m_acceptThread;
    std::unique_ptr<BsxRelay> m_bsx;

    std::mutex m_mutex;  // guards everything below
    std::vector<std::thread> m_threads;
    std::set<int> m_openFds;
    std::vector<ProxyRequest> m_requests;
};

}  // namespace relay_proxy
