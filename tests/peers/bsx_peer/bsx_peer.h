#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A passive BSX peer for tests: the other side of a BSX engine, written from
// the wire format alone (it shares no code with the engine but the segment
// layout). It answers the SYN with a SYN-ACK, acknowledges every data segment
// as a receiver does (cumulative acknowledgement, up to four SACK blocks with
// the most recently changed first, timestamps echo, its window), reassembles
// the byte stream, and can send its own bytes with a plain timeout-driven
// retransmission. It never opens a connection itself.
//
// Transport-agnostic: datagrams come in through input() and go out through
// the output function; time is the caller's (milliseconds). Single-threaded.
namespace bsxpeer {

struct PeerConfig {
    uint16_t magic = 0x6C6F;
    uint32_t initialSeq = 5000;  // sequence of the peer's SYN-ACK
    uint16_t mss = 1404;         // announced, and the size of its own segments
    bool announceMss = true;
    bool announceSackPermitted = true;
    int windowScale = 6;  // announced shift; -1 announces none
    bool timestamps = true;
    uint32_t receiveBuffer = 300000;  // bytes it holds before its window closes
    // False: bytes wait until read() (a stalled reader closes the window).
    bool autoRead = true;
    // When read() reopens a window it had announced closed, say so at once.
    bool windowUpdates = false;
    uint32_t rtoMs = 200;  // its own data: retransmitted when unacknowledged this long
    // False: delivered bytes go to the deliver callback only and received()
    // stays empty, so a long stream is not held in one growing vector (whose
    // reallocations stall the peer's thread for long on a busy machine).
    bool keepReceived = true;
};

struct PeerStats {
    uint64_t datagrams = 0;
    uint64_t synReceived = 0;
    uint64_t dataSegments = 0;       // with payload
    uint64_t duplicateSegments = 0;  // payload already held or delivered
    uint64_t beyondWindow = 0;       // payload bytes beyond its window, not taken
    uint64_t acksSent = 0;
    uint64_t rstReceived = 0;
    uint64_t malformed = 0;
    uint64_t segmentsSent = 0;  // own data, retransmissions included
    uint64_t retransmissions = 0;
};

// One datagram as the peer understood it; kept for tests that look at what
// the engine sent.
struct SeenSegment {
    uint8_t flags = 0;
    uint8_t headerLength = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t window = 0;
    size_t payload = 0;
    uint32_t nowMs = 0;
    std::vector<uint8_t> options;  // header bytes 14..headerLength
};

class BsxPeer {
public:
    using Output = std::function<void(const uint8_t* data, size_t length)>;
    // In-order bytes as they become deliverable (with autoRead), and when.
    using DeliverCallback = std::function<void(const uint8_t* data, size_t length, uint32_t nowMs)>;

    BsxPeer(const PeerConfig& config, Output output);

    void input(const uint8_t* data, size_t length, uint32_t nowMs);
    // Retransmits its own unacknowledged data that is due.
    void tick(uint32_t nowMs);

    // Receiving side.
    const std::vector<uint8_t>& received() const { return m_received; }  // delivered in order so far
    uint64_t deliveredBytes() const { return m_deliveredBytes; }
    // Without autoRead: takes up to `max` waiting bytes into received().
    size_t read(size_t max, uint32_t nowMs);
    size_t unreadBytes() const { return m_unread.size(); }
    void setDeliverCallback(DeliverCallback cb) { m_deliver = std::move(cb); }
    void setAutoRead(bool on) { m_config.autoRead = on; }

    // Sending side: bytes sent in segments within the engine's window, each
    // send cut into segments of segmentSize() bytes (the last one shorter).
    void send(const uint8_t* data, size_t length, uint32_t nowMs);
    size_t segmentSize() const { return m_config.mss < kMaxSegment ? m_config.mss : kMaxSegment; }
    static constexpr size_t kMaxSegment = 1300;
    bool allSentAcknowledged() const { return m_sndUna == m_sndEnd; }
    // Bytes given to send() that the engine has not acknowledged yet.
    uint32_t unacknowledgedBytes() const { return m_sndEnd - m_sndUna; }
    // Control segments at the peer's current sequence (or at `seq`).
    void sendFin(uint32_t nowMs);
    void sendRst(uint32_t seq);
    void sendRaw(const std::vector<uint8_t>& datagram) { m_output(datagram.data(), datagram.size()); }

    bool established() const { return m_established; }
    uint32_t rcvNxt() const { return m_rcvNxt; }  // next sequence expected from the engine
    uint32_t sndNxt() const { return m_sndNxt; }  // sequence after the peer's last sent byte
    // Window in bytes the engine announced last (its field times its scale).
    uint32_t engineWindow() const { return m_engineWindow; }
    const PeerStats& stats() const { return m_stats; }
    const std::vector<SeenSegment>& seen() const { return m_seen; }
    void keepSeen(bool on) { m_keepSeen = on; }
    const std::string& fastOpenData() const { return m_fastOpen; }
    // Latest receive statistics (option 50) the engine sent, all zero before.
    const uint32_t* engineReceiveStats() const { return m_engineStats; }

private:
    struct Held {
        std::vector<uint8_t> bytes;
        uint64_t touched;  // recency, for the order of SACK blocks
    };
    struct Outgoing {
        uint32_t seq;
        std::vector<uint8_t> bytes;
        uint32_t lastSent;
        bool sent;
        bool sacked;
    };

    void onSyn(const uint8_t* data, size_t length, uint32_t nowMs);
    void onData(uint32_t seq, const uint8_t* payload, size_t length);
    void onAck(uint32_t ack, uint16_t window, const uint8_t* options, size_t optionsLength);
    void sendAck(uint32_t nowMs);
    void sendSegment(Outgoing& seg, uint32_t nowMs);
    void pump(uint32_t nowMs);
    void deliver(uint32_t nowMs);
    // Moves the first n unread bytes on: into received() or the delivery
    // buffer, then to the deliver callback.
    void take(size_t n, uint32_t nowMs);
    uint32_t freeSpace() const;
    uint16_t windowField() const;
    size_t writeCommonOptions(uint8_t* out, uint32_t nowMs) const;

    PeerConfig m_config;
    Output m_output;
    DeliverCallback m_deliver;
    PeerStats m_stats;

    bool m_synSeen = false;
    bool m_established = false;
    uint32_t m_engineIss = 0;
    uint8_t m_engineScale = 0;
    bool m_engineTimestamps = false;
    uint32_t m_tsRecent = 0;
    std::string m_fastOpen;
    uint32_t m_engineWindow = 0;
    uint32_t m_engineStats[4] = {0, 0, 0, 0};

    // Receiving.
    uint32_t m_rcvNxt = 0;
    std::map<uint32_t, Held> m_ooo;  // keyed by offset from m_rcvNxt's base (no wrap in tests)
    uint32_t m_rcvBase = 0;          // sequence of stream offset 0
    uint64_t m_touch = 0;
    std::deque<uint8_t> m_unread;
    std::vector<uint8_t> m_received;
    std::vector<uint8_t> m_delivering;  // without keepReceived: the bytes of one delivery
    uint64_t m_deliveredBytes = 0;
    uint32_t m_lastAnnounced = 0;

    // Sending.
    uint32_t m_sndUna = 0;
    uint32_t m_sndNxt = 0;
    uint32_t m_sndEnd = 0;  // sequence after the last byte queued
    std::deque<Outgoing> m_out;

    bool m_keepSeen = false;
    std::vector<SeenSegment> m_seen;
};

}  // namespace bsxpeer
