/*
 * Forwards UDP datagrams between loopback clients and one target port, discarding a random share
 * in both directions. A successful start binds the client-facing socket and launches a thread that
 * runs loop, which gives each client address its own upstream socket. That socket identifies the
 * client when the target replies, so m_upstream and m_clients must stay mirror images of each
 * other. The maps have no lock: loop uses them while the thread runs, and stop touches them only
 * after joining it.
 */
#include "bench/transport/udp_loss_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Address and port stay in network byte order, and fromKey puts them back unconverted; on a
// little-endian machine port 80 appears as 20480.
std::string key(const sockaddr_in& a) {
    return std::to_string(a.sin_addr.s_addr) + ":" + std::to_string(a.sin_port);
}

sockaddr_in fromKey(const std::string& k) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    size_t colon = k.find(':');
    a.sin_addr.s_addr = static_cast<in_addr_t>(std::stoul(k.substr(0, colon)));
    a.sin_port = static_cast<in_port_t>(std::stoul(k.substr(colon + 1)));
    return a;
}

void bigBuffers(int fd) {
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

}  // namespace

UdpLossRelay::UdpLossRelay(int targetPort, double lossPercent, uint64_t seed)
    : m_targetPort(targetPort), m_lossPercent(lossPercent), m_random(seed) {}

UdpLossRelay::~UdpLossRelay() { stop(); }

bool UdpLossRelay::start(int port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    bigBuffers(m_fd);
    sockaddr_in a = loopback(port);
    socklen_t len = sizeof(a);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // With port 0 the system picks the port, so the number is taken from what getsockname wrote
    // into a.
    m_port = ntohs(a.sin_port);
    m_thread = std::thread(&UdpLossRelay::loop, this);
    return true;
}

void UdpLossRelay::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop, or one after
    // a failed start.
    if (!m_thread.joinable()) return;
    m_stopping.store(true);
    m_thread.join();
    for (auto& entry : m_upstream) ::close(entry.second);
    m_upstream.clear();
    m_clients.clear();
    ::close(m_fd);
    m_fd = -1;
}

bool UdpLossRelay::drop() {
    if (m_lossPercent <= 0) return false;
    uint64_t z = (m_random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The remainder gives 0 to 99.9999 in steps of 0.0001; at 5 percent, remainders 0 to 49999
    // drop the datagram.
    return static_cast<double>(z % 1000000) / 10000.0 < m_lossPercent;
}

void UdpLossRelay::loop() {
    pthread_setname_np(pthread_self(), "udp-loss-relay");
    std::vector<uint8_t> buffer(65536);
    const sockaddr_in target = loopback(m_targetPort);
    std::vector<pollfd> fds;
    while (!m_stopping.load()) {
        fds.clear();
        fds.push_back({m_fd, POLLIN, 0});
        for (auto& entry : m_clients) fds.push_back({entry.first, POLLIN, 0});
        // The 20 ms timeout lets an idle loop notice m_stopping, so stop is not held up waiting
        // for traffic.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (const pollfd& p : fds) {
            if (!(p.revents & POLLIN)) continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                // Zero is an empty datagram and is still relayed; only a negative result ends the
                // draining of this socket.
                if (n < 0) break;
                if (drop()) {
                    m_dropped++;
                    continue;
                }
                m_forwarded++;
                if (p.fd == m_fd) {
                    const std::string k = key(from);
                    auto it = m_upstream.find(k);
                    if (it == m_upstream.end()) {
                        int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                        bigBuffers(up);
                        it = m_upstream.emplace(k, up).first;
                        // fds is not touched here, so the iteration stays valid; the new socket is
                        // polled from the next pass.
                        m_clients.emplace(up, k);
                    }
                    ::sendto(it->second, buffer.data(), static_cast<size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof(target));
                } else {
                    // Replies leave through m_fd, so the client sees them come from the port it
                    // sent to.
                    const sockaddr_in client = fromKey(m_clients[p.fd]);
                    ::sendto(m_fd, buffer.data(), static_cast<size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&client), sizeof(client));
                }
            }
        }
    }
}
