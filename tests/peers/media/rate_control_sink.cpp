/*
 * Accepts loopback connections and turns the bytes on each into a shared list of parsed requests.
 * The accept thread starts one reader per connection; a reader buffers bytes, cuts off complete
 * requests, runs the callback and then stores them under m_mutex, waking waiters. Both loops poll
 * with a 50 ms timeout so they notice m_stopping without being woken.
 */
#include "tests/peers/media/rate_control_sink.h"

#include "tests/support/loopback_ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace media {

RateControlSink::RateControlSink() = default;

RateControlSink::~RateControlSink() { stop(); }

// One start per object, because stop sets m_stopping for good.
bool RateControlSink::start(int port) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    m_port = test_support::listenOnLoopback(m_listenFd, port);
    if (m_port < 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_acceptThread = std::thread(&RateControlSink::acceptLoop, this);
    return true;
}

void RateControlSink::stop() {
    // A second call, such as the destructor's after an explicit stop, returns here.
    if (m_stopping.exchange(true)) return;
    // The accept thread goes first: once it has ended, nothing adds to m_readers or m_fds.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Joining while holding the mutex would deadlock with a reader about to store a request,
        // so the threads are moved out first.
        readers.swap(m_readers);
    }
    for (std::thread& t : readers) t.join();
    // Closed only after the readers have ended, so no reader can poll a descriptor number that has
    // been reused.
    for (int fd : m_fds) ::close(fd);
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;
}

void RateControlSink::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connections;
        m_fds.push_back(fd);
        m_readers.emplace_back(&RateControlSink::readLoop, this, fd);
        m_cv.notify_all();
    }
}

void RateControlSink::readLoop(int fd) {
    std::vector<uint8_t> pending;
    uint8_t buf[4096];
    while (!m_stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return;  // the client closed; the descriptor is closed by stop
        // TCP keeps no message borders: one read may hold part of a request or several, so
        // leftovers wait here for the next read.
        pending.insert(pending.end(), buf, buf + n);
        for (;;) {
            relay_proxy::ProxyRequest request;
            size_t used = 0;
            const relay_proxy::RequestParse r =
                relay_proxy::readProxyRequest(pending.data(), pending.size(), request, &used);
            if (r == relay_proxy::RequestParse::kNeedMore) break;
            std::function<void(const relay_proxy::ProxyRequest&)> onRequest;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (r == relay_proxy::RequestParse::kMalformed) {
                    m_malformed = true;
                    m_cv.notify_all();
                    // Ends this connection's reader only; the others carry on.
                    return;
                }
                onRequest = m_onRequest;
            }
            // Runs before the request is stored, so when waitForRequests succeeds, the callbacks
            // for the counted requests have returned.
            if (onRequest) onRequest(request);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(request));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            m_cv.notify_all();
        }
    }
}

void RateControlSink::setOnRequest(std::function<void(const relay_proxy::ProxyRequest&)> onRequest) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onRequest = std::move(onRequest);
}

std::vector<relay_proxy::ProxyRequest> RateControlSink::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool RateControlSink::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_requests.size() >= count; });
}

int RateControlSink::connectionCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool RateControlSink::malformed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_malformed;
}

}  // namespace media
