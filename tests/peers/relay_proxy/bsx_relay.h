#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace relay_proxy {

// Forward error correction on what a relay sends over BSX, as a FEC-sending
// server protects its stream: the first transmissions of its data segments
// in groups of up to k, each group followed by n - k repair segments
// (fecpeer::PeerFecStage). 0 < k < n <= 256; k 0: none.
struct RelayFec {
    int k = 0;
    int n = 0;
};

// The relay proxy's UDP side: it takes BSX connections on a loopback port
// (one passive BSX peer per client address) and turns each into a byte
// stream, handed to onStream as one end of a local stream socket pair, so the
// proxy serves it exactly as a TCP connection (request, answer, backend).
// Bytes the proxy writes to its end go out on the BSX connection; when the
// proxy closes its end, the peer sends FIN; a client RST closes the stream.
//
// Loss: lossPercent of the datagrams in each direction are dropped, from a
// seeded generator, so a run repeats. With fec, the datagrams of each
// connection carry FEC groups (the loss acts on data and repair segments
// alike), and the clients' own count of segments they rebuilt, which their
// acknowledgements carry, is kept.
//
// Threads: one relay thread runs every peer; onStream is called on it.
class BsxRelay {
public:
    using StreamHandler = std::function<void(int fd)>;

    BsxRelay(double lossPercent, uint64_t seed, StreamHandler onStream, RelayFec fec = RelayFec());
    ~BsxRelay();
    BsxRelay(const BsxRelay&) = delete;
    BsxRelay& operator=(const BsxRelay&) = delete;

    // Binds 127.0.0.1:port (UDP); false when the port is taken.
    bool start(int port);
    void stop();

    // Datagrams dropped by the loss model, both directions.
    uint64_t dropped() const { return m_dropped.load(); }
    // BSX connections taken so far.
    int connectionCount() const { return m_connections.load(); }
    // Segments the clients rebuilt through FEC, as their last acknowledgement
    // on each connection said, over every connection so far.
    uint64_t clientRebuiltSegments() const { return m_clientRebuilt.load(); }

private:
    struct Session;

    void run();
    void onDatagram(const uint8_t* data, size_t length, const void* from, unsigned fromLength,
                    uint32_t nowMs);
    void pumpSession(Session& s, uint32_t nowMs);
    // One datagram to the session's client, unless the loss takes it.
    void transmit(const Session& s, const uint8_t* data, size_t length);
    bool drop();

    const double m_lossPercent;
    const RelayFec m_fec;
    uint64_t m_random;
    StreamHandler m_onStream;
    int m_fd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<int> m_connections{0};
    std::atomic<uint64_t> m_clientRebuilt{0};
    uint64_t m_rebuiltOfForgotten = 0;  // relay thread only
    std::thread m_thread;
    std::map<uint64_t, std::unique_ptr<Session>> m_sessions;  // by client address; relay thread only
};

}  // namespace relay_proxy
