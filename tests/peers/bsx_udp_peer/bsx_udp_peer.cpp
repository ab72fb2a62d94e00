/*
 * Runs a BsxPeer behind a loopback UDP socket, with one thread that receives, ticks and flushes.
 * Each turn of run() waits in poll() without the lock, then takes m_mutex, feeds a batch of
 * datagrams to the peer and runs its timer when due. What the peer emits goes through output(),
 * then through the FEC stage if there is one, and reaches the socket in rawOutput(). The public
 * operations take the same mutex, so they fall between turns and not inside them.
 */
#include "tests/peers/bsx_udp_peer/bsx_udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace bsxpeer {

namespace {

constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
// Bounds one turn, so a steady flood of datagrams can't keep the timer from running or hold the
// mutex indefinitely.
constexpr int kMaxDatagramsPerTurn = 64;
constexpr size_t kDatagramBytes = 2048;
constexpr uint8_t kFlagSyn = 8;

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BsxUdpPeer::BsxUdpPeer(const UdpPeerConfig& config)
    : m_config(config), m_silent(config.silent), m_startNs(steadyNanos()) {
    m_peer = std::make_unique<BsxPeer>(config.peer,
                                       [this](const uint8_t* data, size_t length) { output(data, length); });
    m_peer->keepSeen(config.keepSeen);
    // The stage is sized from the peer's segment size, so the peer has to be built first. Its
    // output is rawOutput(), not output(), which would feed segments back into the stage.
    if (config.fecK > 0) {
        m_fec = std::make_unique<fecpeer::PeerFecStage>(
            config.fecK, config.fecN, static_cast<int>(m_peer->segmentSize()),
            [this](const uint8_t* data, size_t length) { rawOutput(data, length); });
    }

    // Non-blocking mode is what lets run() drain the socket until recvfrom() fails; a blocking
    // socket would stall there with the mutex held.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return;
    const int size = kSocketBufferBytes;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The address was zeroed, so bind() gets port 0 and the system picks one; getsockname() reads
    // it back. On failure m_port stays 0 and no thread starts.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
    // The thread starts last, since run() uses the socket, the peer and the FEC stage without
    // checking that setup is complete.
    m_thread = std::thread([this] { run(); });
}

BsxUdpPeer::~BsxUdpPeer() {
    m_stop = true;
    // The join comes before the close, so the thread never polls a closed descriptor. It notices
    // m_stop after at most one poll timeout and the turn that follows.
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

uint32_t BsxUdpPeer::nowMs() const { return static_cast<uint32_t>((steadyNanos() - m_startNs) / 1000000); }

void BsxUdpPeer::rawOutput(const uint8_t* data, size_t length) {
    // Until a first datagram has arrived there is no address to answer, so anything sent earlier
    // is dropped here.
    if (!m_haveClient || m_fd < 0) return;
    // Loopback: a full send buffer drops the datagram, as a network would.
    ::sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&m_client), sizeof(m_client));
}

void BsxUdpPeer::output(const uint8_t* data, size_t length) {
    if (m_fec) {
        m_fec->send(data, length);
    } else {
        rawOutput(data, length);
    }
}

void BsxUdpPeer::run() {
    std::vector<uint8_t> buffer(kDatagramBytes);
    uint32_t lastTick = nowMs();
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::max<uint32_t>(1, m_config.tickMs)));
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) break;
            ++m_datagramsIn;
            // The flags are in byte 2, so a datagram needs at least 3 bytes before they can be
            // read.
            if (n >= 3 && (buffer[2] & kFlagSyn)) ++m_synsIn;
            m_client = from;
            m_haveClient = true;
            if (!m_silent) m_peer->input(buffer.data(), static_cast<size_t>(n), nowMs());
        }
        const uint32_t now = nowMs();
        // Data can wake poll() early, so the elapsed time decides whether a tick is due. Unsigned
        // subtraction survives the wrap of the clock: from 4294967290 to 4 is 10 ms.
        if (now - lastTick >= m_config.tickMs) {
            lastTick = now;
            if (!m_silent) m_peer->tick(now);
        }
        // What this turn sent ends its FEC group.
        if (m_fec) m_fec->flush();
    }
}

void BsxUdpPeer::send(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer->send(data, length, nowMs());
    if (m_fec) m_fec->flush();
}

void BsxUdpPeer::sendFin() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer->sendFin(nowMs());
}

void BsxUdpPeer::sendRst() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peer->sendRst(m_peer->sndNxt());
}

void BsxUdpPeer::sendRaw(const std::vector<uint8_t>& datagram) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Goes past both the peer and the FEC stage, so the bytes leave unchanged and the peer's
    // sequence state doesn't move.
    rawOutput(datagram.data(), datagram.size());
}

void BsxUdpPeer::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_silent = silent;
}

bool BsxUdpPeer::established() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->established();
}

bool BsxUdpPeer::allSentAcknowledged() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->allSentAcknowledged();
}

std::vector<uint8_t> BsxUdpPeer::received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The returned vector is filled before the lock is released, so the caller owns a snapshot
    // that later input doesn't change.
    return m_peer->received();
}

size_t BsxUdpPeer::receivedSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->received().size();
}

PeerStats BsxUdpPeer::stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->stats();
}

std::vector<SeenSegment> BsxUdpPeer::seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->seen();
}

std::string BsxUdpPeer::fastOpenData() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->fastOpenData();
}

std::array<uint32_t, 4> BsxUdpPeer::engineReceiveStats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t* s = m_peer->engineReceiveStats();
    // The four counters are copied under the lock, so no pointer into the peer's state escapes.
    return {s[0], s[1], s[2], s[3]};
}

uint64_t BsxUdpPeer::repairSegmentsSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fec ? m_fec->repairSegments() : 0;
}

uint32_t BsxUdpPeer::sndNxt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->sndNxt();
}

uint32_t BsxUdpPeer::rcvNxt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peer->rcvNxt();
}

void BsxUdpPeer::withPeer(const std::function<void(BsxPeer&)>& fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // fn must not call the locking operations of this object: the mutex isn't recursive, so the
    // thread would block on itself.
    fn(*m_peer);
}

}  // namespace bsxpeer
