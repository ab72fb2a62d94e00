/*
 * Paces large HTTP responses to several clients at once, so that a download test meets a known
 * total bandwidth. The accept loop starts a worker for each connection, and the worker reads one
 * request head, records its target, waits out a stall and then sends the body in chunks. Workers
 * share one send schedule under the mutex, and one condition variable signals new connections,
 * recorded requests, stall changes and stopping. Stopping wakes the accept loop through an eventfd
 * and the workers through socket shutdown and that condition variable.
 */
#include "tests/peers/speedtest/speedtest_peer.h"

#include "tests/support/loopback_ports.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace speedtest_peer {

namespace {
constexpr size_t kChunk = 4096;
// An exact multiple of kChunk (55296 chunks), so the send loop's whole chunks add up to the
// announced Content-Length.
constexpr int64_t kBodyBytes = 226492416;  // the 216 MiB test file

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

SpeedTestPeer::~SpeedTestPeer() { stop(); }

bool SpeedTestPeer::start(int port) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_port = test_support::listenOnLoopback(m_listen, port);
    if (m_port < 0 || m_wake < 0) return false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void SpeedTestPeer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_listen < 0) return;
        m_stopping = true;
        // Shutdown wakes workers blocked in recv or send but leaves the descriptors open, since
        // each worker closes its own.
        for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof(one));
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        // With the accept thread joined, no worker can be added any more. The joins happen outside
        // the lock because each worker needs it to finish.
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& t : workers) t.join();
    ::close(m_listen);
    ::close(m_wake);
}

void SpeedTestPeer::setRate(int64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The minimum of 1 keeps the division by m_rate in serve() defined.
    m_rate = std::max<int64_t>(bytesPerSecond, 1);
}

void SpeedTestPeer::setStall(bool stall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stall = stall;
    m_changed.notify_all();
}

std::vector<std::string> SpeedTestPeer::targets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_targets;
}

bool SpeedTestPeer::waitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_targets.size() >= count; });
}

int SpeedTestPeer::plainConnects() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_plainConnects;
}

int SpeedTestPeer::connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool SpeedTestPeer::waitForConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_connections >= count; });
}

void SpeedTestPeer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // stop() writes the eventfd and nobody reads it, so it stays readable.
        if (fds[1].revents) return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // stop() has already walked m_fds by now, so a connection added here would miss its
        // shutdown.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        ++m_connections;
        if (m_firstConnectUs == 0) m_firstConnectUs = nowUs();
        m_fds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
        m_changed.notify_all();
    }
}

void SpeedTestPeer::serve(int fd) {
    std::string head;
    char buffer[kChunk];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;  // a plain connect of the latency phase ends here
        head.append(buffer, static_cast<size_t>(n));
    }
    bool answer = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (head.find("\r\n\r\n") != std::string::npos) {
            size_t from = head.find(' ');
            size_t to = from == std::string::npos ? from : head.find(' ', from + 1);
            // For "GET /Test216MB.dat HTTP/1.1" the spaces are at 3 and 18, giving the 14
            // characters from index 4. A head without two spaces is recorded as an empty target,
            // so it still counts as a request.
            m_targets.push_back(to == std::string::npos ? std::string()
                                                        : head.substr(from + 1, to - from - 1));
            m_changed.notify_all();
            // The wait gives up the mutex, so other connections and the query methods carry on
            // during a stall.
            m_changed.wait(lock, [this] { return m_stopping || !m_stall; });
            answer = !m_stopping;
        } else {
            ++m_plainConnects;
            m_changed.notify_all();
        }
    }
    if (answer) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(kBodyBytes) + "\r\n\r\n";
        bool ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        for (int64_t sent = 0; ok && sent < kBodyBytes; sent += kChunk) {
            // Every chunk takes the next slot of the shared schedule, so the
            // transfers together keep the set rate.
            std::unique_lock<std::mutex> lock(m_mutex);
            int64_t now = nowUs();
            // Taking the later of the two times means idle time earns no burst afterwards.
            int64_t slot = std::max(m_nextSendUs, now);
            // At the default rate of 1048576 bytes per second, a chunk moves the schedule on by
            // 3906 microseconds.
            m_nextSendUs = slot + static_cast<int64_t>(kChunk) * 1000000 / m_rate;
            auto due = std::chrono::steady_clock::time_point(std::chrono::microseconds(slot));
            if (m_changed.wait_until(lock, due, [this] { return m_stopping; })) break;
            lock.unlock();
            ok = ::send(fd, buffer, kChunk, MSG_NOSIGNAL) == static_cast<ssize_t>(kChunk);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removal and close share one lock hold, so stop() can't shut down a descriptor number that
    // has been reused.
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
    ::close(fd);
    m_lastEndUs = nowUs();
}

int64_t SpeedTestPeer::firstConnectUs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstConnectUs;
}

int64_t SpeedTestPeer::lastEndUs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastEndUs;
}

}  // namespace speedtest_peer
