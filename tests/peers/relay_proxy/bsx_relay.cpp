/*
 * Relays between BSX clients on a loopback UDP socket and local stream sockets, losing datagrams
 * at a chosen rate in both directions. One thread, run(), does the work: it drains the UDP socket
 * into onDatagram(), which creates a Session on a SYN and feeds its peer, then pumpSession() moves
 * bytes between the peer and the stream and drives the timers. Outgoing segments pass through the
 * optional FEC stage and end in transmit(). Sessions have no lock, so stop() joins the thread
 * before it touches them.
 */
#include "tests/peers/relay_proxy/bsx_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "tests/peers/bsx_peer/bsx_peer.h"
#include "tests/peers/fec_sender/peer_fec_stage.h"

namespace relay_proxy {

namespace {

// A longer datagram would be cut to this size by recvfrom.
constexpr size_t kMaxDatagram = 2048;
// The stream end is read only while the peer holds less than this unacknowledged.
constexpr uint32_t kPeerSendBacklog = 256 * 1024;
constexpr size_t kStreamReadChunk = 64 * 1024;
// The peer's FIN is not retransmitted by the peer itself; repeat it.
constexpr int kFinRepeats = 10;
constexpr uint32_t kFinIntervalMs = 100;

uint32_t nowMs() {
    // The cast wraps after about 49.7 days, so times are compared by unsigned subtraction, which
    // stays right across the wrap: 0x50 - 0xFFFFFFF0 is 96 ms.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t addressKey(const sockaddr_in& a) {
    return (uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// One client connection. It has no destructor to close fd, so whoever removes a session closes fd
// first. The peer's callbacks keep a raw pointer to it, so it must stay at one heap address.
struct BsxRelay::Session {
    sockaddr_in address{};
    std::unique_ptr<bsxpeer::BsxPeer> peer;
    std::unique_ptr<fecpeer::PeerFecStage> fec;  // between the peer and the socket, when on
    int fd = -1;                                 // the relay's end of the stream pair
    std::vector<uint8_t> toStream;               // delivered by the peer, not yet written to fd
    bool streamClosed = false;                   // the proxy closed its end
    int finsSent = 0;
    uint32_t lastFinMs = 0;
};

BsxRelay::BsxRelay(double lossPercent, uint64_t seed, StreamHandler onStream, RelayFec fec)
    : m_lossPercent(lossPercent), m_fec(fec), m_random(seed), m_onStream(std::move(onStream)) {}

BsxRelay::~BsxRelay() { stop(); }

bool BsxRelay::start(int port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    int size = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_stopping.store(false);
    m_thread = std::thread(&BsxRelay::run, this);
    return true;
}

void BsxRelay::stop() {
    // Makes a second stop(), such as the destructor's after an explicit one, do nothing.
    if (m_fd < 0) return;
    m_stopping.store(true);
    if (m_thread.joinable()) m_thread.join();
    for (auto& entry : m_sessions)
        if (entry.second->fd >= 0) ::close(entry.second->fd);
    m_sessions.clear();
    ::close(m_fd);
    m_fd = -1;
}

bool BsxRelay::drop() {
    if (m_lossPercent <= 0) return false;
    // splitmix64
    uint64_t z = (m_random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits over 2^53 give a value in [0, 1). At 5 percent loss, 0.049 is dropped and
    // 0.05 is kept.
    const double unit = static_cast<double>(z >> 11) / 9007199254740992.0;
    if (unit * 100.0 >= m_lossPercent) return false;
    m_dropped.fetch_add(1);
    return true;
}

void BsxRelay::run() {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!m_stopping.load()) {
        std::vector<pollfd> fds;
        fds.push_back({m_fd, POLLIN, 0});
        for (auto& entry : m_sessions) {
            Session& s = *entry.second;
            if (s.fd < 0) continue;
            short events = s.streamClosed ? 0 : POLLIN;
            if (!s.toStream.empty()) events |= POLLOUT;
            // A stream with nothing to wait for is left out, since poll reports a hang-up even
            // when no events are asked for and would then return at once every turn.
            if (events) fds.push_back({s.fd, events, 0});
        }
        ::poll(fds.data(), fds.size(), 2);
        // poll only serves as a sleep of at most 2 ms; its results are not read. The non-blocking
        // socket is drained until recvfrom fails.
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n =
                ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) break;
            if (n == 0) continue;
            // The client's RST and FIN are sent once; losing them would leave
            // the test waiting for an end that the engine never repeats.
            const bool ending = static_cast<size_t>(n) >= brisel::bsx::kHeaderSize &&
                                (brisel::bsx::readHeader(buf.data()).flags &
                                 (brisel::bsx::kFlagRst | brisel::bsx::kFlagFin)) != 0;
            if (!ending && drop()) continue;
            onDatagram(buf.data(), static_cast<size_t>(n), &from, fromLength, nowMs());
        }
        const uint32_t now = nowMs();
        // Starting from the forgotten sessions' total keeps the sum from falling. With 3 forgotten
        // and live counts 2 and 4 it is 9; when the second is reset, 7 are forgotten and 7 + 2 is
        // still 9.
        uint64_t rebuilt = m_rebuiltOfForgotten;
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            // Pumping comes before the reset check, so bytes already delivered get one last try at
            // the stream.
            pumpSession(*it->second, now);
            // What this turn sent ends its FEC group.
            if (it->second->fec) it->second->fec->flush();
            const uint32_t clientRebuilt = it->second->peer->engineReceiveStats()[2];
            rebuilt += clientRebuilt;
            // A reset connection is forgotten; its stream end is closed.
            if (it->second->peer->stats().rstReceived > 0) {
                m_rebuiltOfForgotten += clientRebuilt;
                if (it->second->fd >= 0) ::close(it->second->fd);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        m_clientRebuilt.store(rebuilt);
    }
}

void BsxRelay::onDatagram(const uint8_t* data, size_t length, const void* from, unsigned fromLength,
                          uint32_t now) {
    if (fromLength < sizeof(sockaddr_in) || length < brisel::bsx::kHeaderSize) return;
    const sockaddr_in address = *static_cast<const sockaddr_in*>(from);
    const uint64_t key = addressKey(address);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) {
        // Only a SYN starts a connection; strays of a finished one are dropped.
        const brisel::bsx::SegmentHeader h = brisel::bsx::readHeader(data);
        if (!(h.flags & brisel::bsx::kFlagSyn)) return;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        // Only the relay's end is non-blocking: the loops in pumpSession() need a full or empty
        // socket to return instead of stalling every session.
        setNonBlocking(pair[0]);
        auto s = std::make_unique<Session>();
        s->address = address;
        s->fd = pair[0];
        bsxpeer::PeerConfig config;
        // Quick retransmission of its own data: the peer has no loss detection
        // but its timer, and loopback round trips are far below this.
        config.rtoMs = 20;
        // The callbacks outlive the local s, which is moved into the map; the Session itself does
        // not move.
        Session* raw = s.get();
        s->peer = std::make_unique<bsxpeer::BsxPeer>(config, [this, raw](const uint8_t* d, size_t n) {
            if (raw->fec)
                raw->fec->send(d, n);
            else
                transmit(*raw, d, n);
        });
        // The stage needs the peer's segment size, so it is built second; the peer's callback
        // therefore looks up raw->fec at each call.
        if (m_fec.k > 0) {
            s->fec = std::make_unique<fecpeer::PeerFecStage>(
                m_fec.k, m_fec.n, static_cast<int>(s->peer->segmentSize()),
                [this, raw](const uint8_t* d, size_t n) { transmit(*raw, d, n); });
        }
        s->peer->setDeliverCallback([raw](const uint8_t* d, size_t n, uint32_t) {
            raw->toStream.insert(raw->toStream.end(), d, d + n);
        });
        it = m_sessions.emplace(key, std::move(s)).first;
        m_connections.fetch_add(1);
        // The handler receives the other end, which the relay neither keeps nor closes. It runs on
        // the relay thread, so a slow handler delays all sessions.
        m_onStream(pair[1]);
    }
    // A SYN that has just created its session falls through to here, so the same datagram also
    // reaches the new peer.
    it->second->peer->input(data, length, now);
}

void BsxRelay::transmit(const Session& s, const uint8_t* data, size_t length) {
    // Loss is applied after the FEC stage, so its output can be lost like any other datagram.
    if (drop()) return;
    ::sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&s.address), sizeof(s.address));
}

void BsxRelay::pumpSession(Session& s, uint32_t now) {
    if (s.fd >= 0) {
        while (!s.toStream.empty()) {
            // Without MSG_NOSIGNAL, writing after the proxy closed its end would raise SIGPIPE and
            // by default end the process. Unsent bytes stay queued for the next turn.
            const ssize_t n = ::send(s.fd, s.toStream.data(), s.toStream.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            s.toStream.erase(s.toStream.begin(), s.toStream.begin() + n);
        }
        std::vector<uint8_t> chunk(kStreamReadChunk);
        // Bytes written before the handshake completes wait in the socket. The backlog is tested
        // before each read, so one read of up to 64 KiB can go past the limit.
        while (!s.streamClosed && s.peer->established() && s.peer->unacknowledgedBytes() < kPeerSendBacklog) {
            const ssize_t n = ::recv(s.fd, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                s.peer->send(chunk.data(), static_cast<size_t>(n), now);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Both an orderly close and a real error end the stream for reading; bytes from
                // the client are still written to fd.
                s.streamClosed = true;
            } else {
                break;
            }
        }
    }
    // The proxy ended the stream: once everything it sent is through, FIN.
    if (s.streamClosed && s.peer->allSentAcknowledged() && s.finsSent < kFinRepeats &&
        (s.finsSent == 0 || now - s.lastFinMs >= kFinIntervalMs)) {
        // The first FIN goes out at once and the others at least 100 ms apart, so ten of them span
        // 900 ms or more.
        s.peer->sendFin(now);
        ++s.finsSent;
        s.lastFinMs = now;
    }
    s.peer->tick(now);
}

}  // namespace relay_proxy
