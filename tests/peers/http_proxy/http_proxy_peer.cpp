/*
 * A forwarding proxy on the loopback interface that records the first request of each connection.
 * The accept thread starts one thread per client, which reads the request head, records it,
 * connects to the named host if that is a loopback one, and then copies bytes both ways. An
 * eventfd sits in every poll set, so a single write from stop() wakes all these threads. start()
 * must succeed before clients can connect.
 */
#include "tests/peers/http_proxy/http_proxy_peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace http_proxy_peer {
namespace {

// Reading stops once this much has arrived without the blank line that ends a head. The last read
// may go past it by less than one buffer.
constexpr size_t kHeadMax = 64 * 1024;
// Limits each single wait for data, not the life of a connection.
constexpr int kIdleMs = 30000;

bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendText(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

bool loopbackHost(const std::string& host) {
    // Decided on the text alone, before any name lookup. An empty host does not match.
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// Splits "host:port" or "[v6]:port"; port stays `port` when absent.
void splitHostPort(const std::string& text, std::string* host, int* port) {
    std::string rest = text;
    if (!rest.empty() && rest[0] == '[') {
        // For "[::1]:8443" the bracket closes at 4, the host is "::1" and the rest ":8443" gives
        // the port. Brackets need their own branch because the address itself contains colons.
        const size_t close = rest.find(']');
        *host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? std::string() : rest.substr(close + 1);
        if (!rest.empty() && rest[0] == ':') *port = std::atoi(rest.c_str() + 1);
        return;
    }
    const size_t colon = rest.rfind(':');
    *host = rest.substr(0, colon);
    if (colon != std::string::npos) *port = std::atoi(rest.c_str() + colon + 1);
}

int connectTo(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until either side ends, stop begins or nothing
// moves for kIdleMs.
void relay(int a, int b, int stopFd) {
    char buffer[16384];
    while (true) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 3, kIdleMs) <= 0 || fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents; recv() then reports the end or the failure and
            // the relay finishes.
            if (!fds[i].revents) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(i == 0 ? b : a, buffer, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace

HttpProxyPeer::~HttpProxyPeer() { stop(); }

bool HttpProxyPeer::start() {
    if (m_acceptThread.joinable()) return false;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left 0, so bind picks a free one, and getsockname below writes it back into
    // address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On failure the descriptors opened so far stay in the members, and stop() closes them even
    // though no thread was started.
    if (m_listen < 0 || m_stopFd < 0 ||
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 64) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread(&HttpProxyPeer::acceptLoop, this);
    return true;
}

void HttpProxyPeer::stop() {
    if (m_acceptThread.joinable()) {
        // An eventfd write takes exactly eight bytes. Nobody reads the value back, so the
        // descriptor stays readable and wakes every thread that polls it, now or later.
        const uint64_t one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
        // The accept thread goes first, so no connection thread can be added after the list is
        // taken below.
        m_acceptThread.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moved out so that the joins happen without the lock, which serve() needs to record its
        // request.
        connections.swap(m_connections);
    }
    for (std::thread& t : connections) t.join();
    // Closed after all joins, since the threads poll these descriptors until they end.
    if (m_listen >= 0) ::close(m_listen);
    if (m_stopFd >= 0) ::close(m_stopFd);
    m_listen = m_stopFd = -1;
}

std::vector<ProxyRequest> HttpProxyPeer::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool HttpProxyPeer::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void HttpProxyPeer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        if (!fds[0].revents) continue;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Finished threads stay in the list until stop() joins them.
        m_connections.emplace_back(&HttpProxyPeer::serve, this, client);
    }
}

void HttpProxyPeer::serve(int client) {
    std::string head;
    char buffer[4096];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < kHeadMax) {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // A timeout, stop() or a closed client leaves end at npos, so the connection is closed
        // below without a reply or a record.
        if (::poll(fds, 2, kIdleMs) <= 0 || fds[1].revents) break;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    if (end == std::string::npos) {
        ::close(client);
        return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t space1 = line.find(' ');
    const size_t space2 = line.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
    ProxyRequest request;
    // A request line without two spaces is still recorded, with empty method and target. Its host
    // stays empty too, so it is turned away below.
    if (space1 != std::string::npos && space2 != std::string::npos) {
        request.method = line.substr(0, space1);
        request.target = line.substr(space1 + 1, space2 - space1 - 1);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before the target is judged or connected to, so refused and failed requests
        // count in waitForRequests() as well.
        m_requests.push_back(request);
    }
    m_changed.notify_all();

    const bool tunnel = request.method == "CONNECT";
    std::string host;
    int port = tunnel ? 443 : 80;
    if (tunnel) {
        splitHostPort(request.target, &host, &port);
    } else if (request.target.compare(0, 7, "http://") == 0) {
        const size_t slash = request.target.find('/', 7);
        splitHostPort(request.target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7),
                      &host, &port);
    }
    if (m_refuse.load()) {
        sendText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    // Other hosts are not contacted: they get 403, while a loopback target that cannot be reached
    // gets 502.
    const int upstream = loopbackHost(host) && port > 0 ? connectTo(host, port) : -1;
    if (upstream < 0) {
        sendText(client, loopbackHost(host)
                             ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                             : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    // For a tunnel the CONNECT head is meant for the proxy, so just the bytes read past its blank
    // line go upstream. A plain request is passed on as received, with its full URL and any body
    // bytes already read.
    const bool ready = tunnel ? sendText(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                                    sendText(upstream, head.substr(end + 4))
                              : sendText(upstream, head);
    // From here bytes are copied without being parsed, so further requests on the same connection
    // go to the same upstream and are not recorded.
    if (ready) relay(client, upstream, m_stopFd);
    ::close(upstream);
    ::close(client);
}

}  // namespace http_proxy_peer
