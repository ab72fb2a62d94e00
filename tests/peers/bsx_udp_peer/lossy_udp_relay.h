#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/netsim/netsim.h"

// A loopback UDP relay between a BSX connection and its peer that loses a
// given share of the segments carrying payload (data and repair segments;
// handshake, acknowledgements and other control segments always pass), per
// direction, from a seeded generator so a run can be repeated. The connection
// opens to port(); the relay forwards to the peer's port on 127.0.0.1 and
// sends the peer's answers back to whichever address reached it last.
//
// Threads: the relay runs its own thread; the public operations may be called
// from any thread. A drop rule runs on the relay's thread.
namespace bsxpeer {

enum class RelayDirection { kToPeer = 0, kToClient = 1 };

struct RelayConfig {
    uint16_t peerPort = 0;
    double lossToPeerPercent = 0;    // of the payload segments the connection sends
    double lossToClientPercent = 0;  // of the payload segments the peer sends
    uint64_t seed = 1;
};

struct RelayStats {
    uint64_t forwarded[2] = {0, 0};    // by RelayDirection
    uint64_t payloadSeen[2] = {0, 0};  // payload segments, dropped or not
    uint64_t payloadDropped[2] = {0, 0};
};

class LossyUdpRelay {
public:
    // Extra losses on top of the random share: true drops the datagram.
    // payloadIndex counts payload segments in that direction from 0 (it is
    // -1 for control segments).
    using DropRule = std::function<bool(RelayDirection direction, const uint8_t* data, size_t length,
                                        int64_t payloadIndex)>;

    explicit LossyUdpRelay(const RelayConfig& config);
    ~LossyUdpRelay();
    LossyUdpRelay(const LossyUdpRelay&) = delete;
    LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

    // 0 when the sockets could not be set up.
    uint16_t port() const { return m_port; }
    uint64_t seed() const { return m_config.seed; }
    void setDropRule(DropRule rule);
    RelayStats stats();

private:
    void run();
    bool shouldDrop(RelayDirection direction, const uint8_t* data, size_t length);

    RelayConfig m_config;
    int m_clientFd = -1;  // bound; the connection's side
    int m_peerFd = -1;    // connected to the peer
    uint16_t m_port = 0;
    std::mutex m_mutex;  // the stats, the rule and the generator
    netsim::Random m_random;
    DropRule m_rule;
    RelayStats m_stats;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace bsxpeer
