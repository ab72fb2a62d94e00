#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "tests/netsim/netsim.h"

// Two BSX engines joined by two simulator paths: our engine as the receiving
// side against a sender that behaves exactly like it, which the passive peer
// does not (it acknowledges everything at once and never gives up).
//
// The engine has no listening side, so establish() opens both at once: each
// engine's SYN is turned into the SYN-ACK the other expects (ACK flag added,
// acknowledging the other's initial sequence + 1) and handed over directly,
// so both go through their own opening code. From then on every datagram
// crosses the simulator.
//
// Each end is driven the way a BSX connection drives its engine: a tick every
// bsx_interval() ms; after an input that the engine accepted, a flush and
// reads of 1500 bytes until nothing is ready; application bytes pushed in as
// send memory frees. An end stops (as its connection would) on -6 from the
// tick or -4, -5, -6 from an input. Both clocks are the simulator's.
// Single-threaded, like the simulator.
namespace bsxpeer {

struct EnginePairConfig {
    netsim::PathConfig toReceiver;  // datagrams of the sender
    netsim::PathConfig toSender;    // datagrams of the receiver
    bool fastRetransmit = true;     // setting 106 on both, as connections set it
};

class BsxEnginePair;

// One engine and its application. "Sender" and "receiver" name the pair's
// usual direction only; either end may send.
class EngineEnd {
public:
    bsx_pcb* pcb() { return &m_pcb; }
    const bsx_pcb* pcb() const { return &m_pcb; }

    // Bytes for the application to send, pushed in as send memory allows.
    void send(const uint8_t* data, size_t length);
    // Every byte given to send() is queued and acknowledged.
    bool sendDone() const;
    // In-order bytes the application has read so far.
    const std::vector<uint8_t>& received() const { return m_received; }
    // A paused reader leaves received data in the engine.
    void setReading(bool on);
    // Called after each read with the total read so far.
    void setReadCallback(std::function<void(size_t total)> cb) { m_onRead = std::move(cb); }
    // Whether a datagram this end sends enters the network (default: all do).
    void setOutputFilter(std::function<bool(const uint8_t*, size_t)> filter) { m_filter = std::move(filter); }

    bool closed() const { return m_closed; }
    // The result that stopped this end: -6 from the tick (the abort), or the
    // input's -4, -5 or -6; 0 while it runs.
    int closeCode() const { return m_closeCode; }
    // Virtual ms at which it stopped.
    uint32_t closedAtMs() const { return m_closedAt; }
    // How often each input result came back.
    const std::map<int, int>& inputResults() const { return m_inputResults; }

private:
    friend class BsxEnginePair;
    static int output(void* owner, const uint8_t* bytes, int length);
    static uint32_t clock(void* owner);
    void input(const uint8_t* data, size_t length);
    void tick();
    void push();
    void read();
    void stop(int code);

    BsxEnginePair* m_pair = nullptr;
    int m_path = -1;  // where its datagrams go
    bsx_pcb m_pcb;
    // Set while establish() hands SYNs over by hand.
    std::vector<std::vector<uint8_t>>* m_capture = nullptr;
    std::vector<uint8_t> m_pending;
    size_t m_pendingAt = 0;
    std::vector<uint8_t> m_received;
    bool m_reading = true;
    bool m_closed = false;
    int m_closeCode = 0;
    uint32_t m_closedAt = 0;
    std::map<int, int> m_inputResults;
    std::function<bool(const uint8_t*, size_t)> m_filter;
    std::function<void(size_t)> m_onRead;
};

class BsxEnginePair {
public:
    BsxEnginePair(netsim::Simulator& sim, const EnginePairConfig& config);
    ~BsxEnginePair();
    BsxEnginePair(const BsxEnginePair&) = delete;
    BsxEnginePair& operator=(const BsxEnginePair&) = delete;

    // Opens both engines (see above) and starts their ticks; true when both
    // are ESTABLISHED.
    bool establish();

    EngineEnd& sender() { return m_sender; }
    EngineEnd& receiver() { return m_receiver; }
    netsim::Simulator& sim() { return m_sim; }
    void setPaths(const netsim::PathConfig& toReceiver, const netsim::PathConfig& toSender);

private:
    friend class EngineEnd;
    void scheduleTick(EngineEnd& end);

    netsim::Simulator& m_sim;
    EnginePairConfig m_config;
    EngineEnd m_sender;
    EngineEnd m_receiver;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// A video-like stream from the sender's application to the receiver's: frames
// of `frameBytes` every 1/framesPerSecond s, each frame handed to the sender
// whole at its time, over paths with the same settings both ways.
struct FrameStreamConfig {
    size_t frameBytes = 64 * 1024;
    int frames = 120;
    uint32_t framesPerSecond = 60;
    netsim::PathConfig path;  // each way
    bool fastRetransmit = true;
    // Virtual time allowed after the last frame's send time before the run
    // counts as hung (ms).
    uint32_t settleMs = 20000;
};

struct FrameStreamResult {
    bool established = false;
    int framesArrived = 0;    // frames whose every byte the receiver's application has read
    bool bytesExact = false;  // what was read equals what was sent
    int senderCloseCode = 0;  // EngineEnd::closeCode() of each end at the end of the run
    int receiverCloseCode = 0;
    int resetsReceived = 0;            // -4 input results at either end
    bool senderDone = false;           // everything acknowledged
    std::vector<double> frameDelayMs;  // per arrived frame: its send time to its last byte read
    double goodputMiBps = 0;           // bytes read / (last frame read - first frame sent)
    uint32_t virtualMs = 0;            // from the first frame to the end of the run
    uint32_t dataTransmissions = 0;
    int retransmissionsTotal = 0;

    // Every frame arrived byte-exact, nothing was reset or aborted, and the
    // sender saw all of it acknowledged.
    bool clean(int frames) const;
};

FrameStreamResult runFrameStream(const FrameStreamConfig& config, uint64_t seed);

}  // namespace bsxpeer
