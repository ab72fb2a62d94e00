/*
 * Forwards datagrams between two loopback sockets on one thread and decides the fate of each in
 * shouldDrop(). The client socket is bound to a port the system picks, and the other is connected
 * to the peer. run() alternates between them in bounded batches, so neither direction can starve
 * the other. m_mutex covers the rule, the counters and the generator, which other threads reach
 * through setDropRule() and stats(); the client's address stays local to run().
 */
#include "tests/peers/bsx_udp_peer/lossy_udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace bsxpeer {

namespace {

constexpr int kSocketBufferBytes = 2 * 1024 * 1024;
constexpr int kMaxDatagramsPerTurn = 64;
// Larger than any UDP payload over IPv4, so recvfrom() doesn't cut a datagram short.
constexpr size_t kDatagramBytes = 65536;
constexpr size_t kHeaderSize = 14;

int makeSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int size = kSocketBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    return fd;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

bool carriesPayload(const uint8_t* data, size_t length) {
    // Byte 3 holds the header length, options included. With 100 bytes and a value of 30 there are
    // 70 payload bytes; with a value of 100 there are none. The length test comes first so that
    // byte 3 can be read.
    return length > kHeaderSize && data[3] >= kHeaderSize && data[3] < length;
}

}  // namespace

LossyUdpRelay::LossyUdpRelay(const RelayConfig& config) : m_config(config), m_random(config.seed) {
    m_clientFd = makeSocket();
    m_peerFd = makeSocket();
    if (m_clientFd < 0 || m_peerFd < 0) return;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    const sockaddr_in peer = loopback(config.peerPort);
    // Connecting the peer's socket fixes its destination and makes the kernel deliver only
    // datagrams from that address, so run() can use plain send() and recv().
    if (::bind(m_clientFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(m_clientFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(m_peerFd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
        return;
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
    m_stop = true;
    // Joining first keeps the thread from using descriptors that are already closed.
    if (m_thread.joinable()) m_thread.join();
    if (m_clientFd >= 0) ::close(m_clientFd);
    if (m_peerFd >= 0) ::close(m_peerFd);
}

void LossyUdpRelay::setDropRule(DropRule rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rule = std::move(rule);
}

RelayStats LossyUdpRelay::stats() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

bool LossyUdpRelay::shouldDrop(RelayDirection direction, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int d = static_cast<int>(direction);
    int64_t index = -1;
    bool drop = false;
    if (carriesPayload(data, length)) {
        index = static_cast<int64_t>(m_stats.payloadSeen[d]++);
        const double loss =
            direction == RelayDirection::kToPeer ? m_config.lossToPeerPercent : m_config.lossToClientPercent;
        // The generator is consulted for payload segments alone, so extra acknowledgements don't
        // shift the sequence of losses. Both directions draw from the same generator.
        drop = m_random.chance(loss);
    }
    // The rule runs with m_mutex held, so it must not call setDropRule() or stats(). It isn't
    // asked about segments already lost at random, though they use up an index: if payload 3 is
    // lost that way, the rule sees 2 and then 4.
    if (!drop && m_rule) drop = m_rule(direction, data, length, index);
    if (drop) {
        // A control segment dropped by the rule has index -1 and shows up in no counter.
        if (index >= 0) ++m_stats.payloadDropped[d];
    } else {
        ++m_stats.forwarded[d];
    }
    return drop;
}

void LossyUdpRelay::run() {
    std::vector<uint8_t> buffer(kDatagramBytes);
    sockaddr_in client{};
    bool haveClient = false;
    while (!m_stop) {
        pollfd fds[2] = {{m_clientFd, POLLIN, 0}, {m_peerFd, POLLIN, 0}};
        ::poll(fds, 2, 5);
        for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = ::recvfrom(m_clientFd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) break;
            client = from;
            haveClient = true;
            const size_t length = static_cast<size_t>(n);
            if (!shouldDrop(RelayDirection::kToPeer, buffer.data(), length))
                ::send(m_peerFd, buffer.data(), length, 0);
        }
        for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
            const ssize_t n = ::recv(m_peerFd, buffer.data(), buffer.size(), 0);
            if (n < 0) break;
            const size_t length = static_cast<size_t>(n);
            // Before the client has sent anything there is nowhere to deliver, so the peer's
            // datagram is discarded uncounted.
            if (haveClient && !shouldDrop(RelayDirection::kToClient, buffer.data(), length)) {
                ::sendto(m_clientFd, buffer.data(), length, 0, reinterpret_cast<const sockaddr*>(&client),
                         sizeof(client));
            }
        }
    }
}

}  // namespace bsxpeer
