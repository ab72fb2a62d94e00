/*
 * Serves relay-proxy requests on one loopback port number over TCP and BSX. The accept loop and
 * the BSX relay both end in addConnection(), which gives each stream descriptor a thread running
 * serveConnection(); that thread reads one request, records it, answers by its code and, for an
 * accepted authorisation, lends the descriptor to the backend. Descriptors, threads and requests
 * are shared under m_mutex, while the answer settings are read without it and so must be set
 * before start().
 */
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"

namespace relay_proxy {

namespace {

using test_support::writeAll;

// High byte first: 0x1234 becomes 12 34.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

FakeRelayProxy::FakeRelayProxy() = default;

FakeRelayProxy::~FakeRelayProxy() { stop(); }

// Leaves m_listenFd at -1 on failure; start() and stop() read that value as not listening.
bool FakeRelayProxy::listen(int port) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return false;
    const int bound = test_support::listenOnLoopback(m_listenFd, port);
    if (bound < 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_port = bound;
    return true;
}

bool FakeRelayProxy::start(int port) {
    // The UDP side takes the TCP side's port number; a free TCP port may be
    // taken for UDP, so a free port is looked for a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!listen(port)) return false;
        m_bsx = std::make_unique<BsxRelay>(
            bsxLossPercent, bsxLossSeed, [this](int fd) { addConnection(fd); }, bsxFec);
        if (m_bsx->start(m_port)) break;
        m_bsx.reset();
        ::close(m_listenFd);
        m_listenFd = -1;
        // A fixed port gets one attempt; with port 0 the next listen() picks another TCP port.
        if (port != 0) return false;
    }
    if (m_listenFd < 0) return false;
    m_stopping.store(false);
    m_acceptThread = std::thread(&FakeRelayProxy::acceptLoop, this);
    return true;
}

// Called on the accept thread and on the BSX relay's thread. The descriptor is entered before its
// thread exists, so the removal at the end of serveConnection() cannot come first.
void FakeRelayProxy::addConnection(int fd) {
    m_connections.fetch_add(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.insert(fd);
    m_threads.emplace_back(&FakeRelayProxy::serveConnection, this, fd);
}

void FakeRelayProxy::stop() {
    if (m_listenFd < 0) return;
    m_stopping.store(true);
    // The sources of new connections are stopped before the serving threads are collected, so that
    // none is added after the swap below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    // The BSX side closes its stream ends, which wakes their serving threads.
    if (m_bsx) m_bsx->stop();
    ::close(m_listenFd);
    m_listenFd = -1;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shut down, not closed: this wakes a thread blocked in recv, while the descriptor stays
        // that thread's to close.
        for (int fd : m_openFds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(m_threads);
    }
    // Joined without the lock, because each serving thread takes m_mutex on its way out and would
    // otherwise wait for ever.
    for (auto& t : threads) t.join();
}

std::vector<ProxyRequest> FakeRelayProxy::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool FakeRelayProxy::waitForRequests(size_t count, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_requests.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Also true when no connection has come yet, so wait for a request or a reply first. With
// timeoutMs 0 it returns false without looking.
bool FakeRelayProxy::waitIdle(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_openFds.empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FakeRelayProxy::acceptLoop() {
    while (!m_stopping.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The 20 ms limit bounds how long stop() waits for this thread to see m_stopping.
        int n = ::poll(&p, 1, 20);
        if (n <= 0) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        addConnection(fd);
    }
}

void FakeRelayProxy::serveConnection(int fd) {
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    ProxyRequest request;
    size_t used = 0;
    for (;;) {
        // Parsed again from the first byte after each read, so a request may arrive split at any
        // point. used stays above 0 after the loop just when a request was complete.
        RequestParse r = readProxyRequest(got.data(), got.size(), request, &used);
        if (r == RequestParse::kComplete) break;
        if (r == RequestParse::kMalformed) {
            m_malformed.fetch_add(1);
            used = 0;
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            used = 0;
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    if (used > 0) {
        // Bytes sent right behind the request have already left the socket, so the backend has to
        // be given them separately.
        std::vector<uint8_t> early(got.begin() + static_cast<std::ptrdiff_t>(used), got.end());
        uint16_t code = request.code;
        {
            // Recorded before the answer goes out: a caller that has seen the reply finds its
            // request in requests(). The code was copied first because the request is moved away
            // here.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        if (code == 0x40) {
            answerAbility(fd);
        } else if (code == 1) {
            answerAuth(fd, std::move(early));
        }
    }
    // Removal and close share one lock. Once closed, the number can be given to a new connection,
    // and stop() or addConnection() must not meet the old entry then.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.erase(fd);
    ::close(fd);
}

void FakeRelayProxy::answerAbility(int fd) {
    switch (ability.kind) {
        case AbilityAnswer::Kind::kMask:
        case AbilityAnswer::Kind::kRefuse: {
            // Bytes 6 and 7 stay 0. With the default mask the reply is FC CF 03 00 00 00 00 00 00
            // 0F.
            uint8_t reply[10] = {0xFC, 0xCF, 3, 0};
            put16(reply + 4, ability.kind == AbilityAnswer::Kind::kRefuse ? ability.result : 0);
            put16(reply + 8, ability.mask);
            if (writeAll(fd, reply, sizeof(reply))) waitForClose(fd);
            return;
        }
        case AbilityAnswer::Kind::kSilent:
            waitForClose(fd);
            return;
        case AbilityAnswer::Kind::kRaw:
            // Returning makes serveConnection() close the connection; an empty raw therefore
            // closes it without an answer.
            if (!ability.raw.empty()) writeAll(fd, ability.raw.data(), ability.raw.size());
            return;
    }
}

void FakeRelayProxy::answerAuth(int fd, std::vector<uint8_t> early) {
    if (auth.kind == AuthAnswer::Kind::kSilent) {
        waitForClose(fd);
        return;
    }
    uint8_t reply[8] = {0xFC, 0xCF, 2, 0};
    put16(reply + 4, auth.kind == AuthAnswer::Kind::kAccept ? 0 : auth.result);
    put16(reply + 6, auth.value);
    if (!writeAll(fd, reply, sizeof(reply))) return;
    if (auth.kind == AuthAnswer::Kind::kAccept && backend) backend->serve(fd, std::move(early), m_stopping);
}

// Reads and discards until the peer closes or stop() shuts the descriptor down.
void FakeRelayProxy::waitForClose(int fd) {
    uint8_t buf[1024];
    while (!m_stopping.load()) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace relay_proxy
