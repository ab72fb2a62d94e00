#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/bsx_peer/bsx_peer.h"
#include "tests/peers/fec_sender/peer_fec_stage.h"

// The passive BSX peer on a real UDP socket bound to 127.0.0.1 (a port the
// system chose), run by its own thread: what a BSX connection talks to in
// loopback tests and benchmarks. It answers the SYN, acknowledges and
// reassembles what the connection sends, sends its own bytes on request, and
// optionally protects them with forward error correction (PeerFecStage). It
// answers whichever address sent to it last, so it also serves through a
// relay.
//
// Threads: every public operation may be called from any thread; they and the
// peer's thread serialise on one mutex. Callbacks set here run on the peer's
// thread with that mutex held, so they must not call back into the peer.
namespace bsxpeer {

struct UdpPeerConfig {
    PeerConfig peer;
    // Reads everything and answers nothing: a peer that is not there. The
    // address of the sender is still learned (sendRaw reaches it).
    bool silent = false;
    // 0 < fecK < fecN <= 256: the peer's own data carries FEC in groups of
    // fecK data segments and fecN - fecK repair segments.
    int fecK = 0;
    int fecN = 0;
    uint32_t tickMs = 5;  // how often the peer's retransmission timer runs
    bool keepSeen = false;
};

class BsxUdpPeer {
public:
    explicit BsxUdpPeer(const UdpPeerConfig& config = UdpPeerConfig());
    ~BsxUdpPeer();
    BsxUdpPeer(const BsxUdpPeer&) = delete;
    BsxUdpPeer& operator=(const BsxUdpPeer&) = delete;

    // 0 when the socket could not be set up.
    uint16_t port() const { return m_port; }

    void send(const uint8_t* data, size_t length);
    void sendFin();
    // An RST at the sequence the connection expects next.
    void sendRst();
    // Any bytes as one datagram to the connection.
    void sendRaw(const std::vector<uint8_t>& datagram);
    void setSilent(bool silent);

    bool established();
    bool allSentAcknowledged();
    std::vector<uint8_t> received();
    size_t receivedSize();
    PeerStats stats();
    std::vector<SeenSegment> seen();
    std::string fastOpenData();
    // The connection's last receive statistics: highest sent total heard,
    // segments received, segments rebuilt by FEC, repair headers received.
    std::array<uint32_t, 4> engineReceiveStats();
    uint64_t repairSegmentsSent();
    // Datagrams that reached the socket, also while silent.
    uint64_t datagramsIn() const { return m_datagramsIn.load(); }
    // SYNs among them (counted also while silent).
    uint64_t synsIn() const { return m_synsIn.load(); }
    // Sequence after the peer's last byte sent, and next it expects.
    uint32_t sndNxt();
    uint32_t rcvNxt();
    // Runs fn with the peer, under the mutex.
    void withPeer(const std::function<void(BsxPeer&)>& fn);

    // Milliseconds of the peer's own clock (the time handed to BsxPeer).
    uint32_t nowMs() const;

private:
    void run();
    void output(const uint8_t* data, size_t length);
    void rawOutput(const uint8_t* data, size_t length);

    UdpPeerConfig m_config;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::unique_ptr<BsxPeer> m_peer;
    std::unique_ptr<fecpeer::PeerFecStage> m_fec;
    bool m_silent;
    bool m_haveClient = false;
    sockaddr_in m_client{};
    std::atomic<uint64_t> m_datagramsIn{0};
    std::atomic<uint64_t> m_synsIn{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    const int64_t m_startNs;
};

}  // namespace bsxpeer
