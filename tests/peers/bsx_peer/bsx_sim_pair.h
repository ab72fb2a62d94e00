#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_peer.h"

// A BSX engine and a passive peer joined by two simulator paths, driven the
// way a connection drives the engine: a tick every bsx_interval() ms, a flush
// and a read after every accepted input, application bytes pushed in as send
// memory frees. The engine's clock is the simulator's.
namespace bsxpeer {

struct SimPairConfig {
    netsim::PathConfig toPeer;
    netsim::PathConfig toEngine;
    PeerConfig peer;
    bool fastRetransmit = true;  // setting 106, which connections always set
    bool engineReads = true;     // the engine's application reads what arrives
    uint32_t peerTickMs = 10;
};

class BsxSimPair {
public:
    BsxSimPair(netsim::Simulator& sim, const SimPairConfig& config);
    ~BsxSimPair();
    BsxSimPair(const BsxSimPair&) = delete;
    BsxSimPair& operator=(const BsxSimPair&) = delete;

    bsx_pcb* engine() { return &m_pcb; }
    BsxPeer& peer() { return *m_peer; }
    netsim::Simulator& sim() { return m_sim; }

    // bsx_connect now; ticks start. Returns the SYN result.
    int connect();
    // Bytes for the engine's application to send, pushed in as memory allows.
    void engineSend(const uint8_t* data, size_t length);
    // All pushed in and all acknowledged.
    bool engineSendDone() const;
    const std::vector<uint8_t>& engineReceived() const { return m_engineReceived; }
    void setEngineReading(bool on);

    bool engineClosed() const { return m_closed; }
    int lastUpdateResult() const { return m_lastUpdate; }
    // How often each input result came back.
    const std::map<int, int>& inputResults() const { return m_inputResults; }
    // Sees every datagram the engine sends, before the simulator does.
    void setEngineOutputTap(std::function<void(const uint8_t*, size_t, uint32_t nowMs)> tap) {
        m_tap = std::move(tap);
    }
    // Whether a datagram from the engine enters the network (default: all do).
    void setEngineOutputFilter(std::function<bool(const uint8_t*, size_t)> filter) {
        m_filter = std::move(filter);
    }
    // Runs wherever the pair pushes its own bytes in (after every accepted
    // input and every tick), before it does: a caller that keeps its own
    // bytes waiting moves them in here instead of through engineSend.
    void setSendSpaceHook(std::function<void()> hook) { m_sendSpaceHook = std::move(hook); }

private:
    static int output(void* owner, const uint8_t* bytes, int length);
    static uint32_t clock(void* owner);
    void onEngineDatagram(const uint8_t* data, size_t length);
    void tick();
    void peerTick();
    void push();
    void read();

    netsim::Simulator& m_sim;
    SimPairConfig m_config;
    bsx_pcb m_pcb;
    std::unique_ptr<BsxPeer> m_peer;
    int m_toPeer = -1;
    int m_toEngine = -1;
    std::vector<uint8_t> m_pending;
    size_t m_pendingAt = 0;
    std::vector<uint8_t> m_engineReceived;
    bool m_reading = true;
    bool m_closed = false;
    int m_lastUpdate = 0;
    std::map<int, int> m_inputResults;
    std::function<void(const uint8_t*, size_t, uint32_t)> m_tap;
    std::function<bool(const uint8_t*, size_t)> m_filter;
    std::function<void()> m_sendSpaceHook;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace bsxpeer
