/*
 * Implements the peer behaviours a test can place behind the relay proxy: echoing, swallowing,
 * closing, resetting and sending a known pattern. Each factory returns an object whose serve()
 * blocks the connection's thread and keeps its progress in local variables, so one object can
 * serve several connections at once. Echo, silent and source backends end in readLoop, which
 * passes each received chunk to a callback until the client closes, the callback refuses or
 * stopping is set.
 */
#include "tests/peers/relay_proxy/relay_backend.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/blocking_io.h"

namespace relay_proxy {

namespace {

using test_support::writeAll;

constexpr size_t kChunk = 64 * 1024;
constexpr int64_t kPeriod = 251;  // of the source backend's pattern

// Reads until the client closes or stopping; each chunk goes to onData,
// which returns false to stop.
template <typename F>
void readLoop(int fd, const std::atomic<bool>& stopping, F onData) {
    std::vector<uint8_t> buf(kChunk);
    // The flag is looked at only between reads, so a thread blocked in recv also needs its socket
    // shut down; recv then returns 0 and the loop ends.
    while (!stopping.load()) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!onData(buf.data(), static_cast<size_t>(n))) return;
    }
}

class EchoBackend : public IRelayBackend {
public:
    void serve(int fd, std::vector<uint8_t> early, const std::atomic<bool>& stopping) override {
        // The early bytes precede whatever is still in the socket, so they go back first to keep
        // the echo in order.
        if (!early.empty() && !writeAll(fd, early.data(), early.size())) return;
        readLoop(fd, stopping, [fd](const uint8_t* d, size_t n) { return writeAll(fd, d, n); });
    }
};

class SilentBackend : public IRelayBackend {
public:
    explicit SilentBackend(std::atomic<int64_t>* received) : m_received(received) {}
    void serve(int fd, std::vector<uint8_t> early, const std::atomic<bool>& stopping) override {
        count(early.size());
        readLoop(fd, stopping, [this](const uint8_t*, size_t n) {
            count(n);
            return true;
        });
    }

private:
    void count(size_t n) {
        // The counter is borrowed and must outlive the connections; the atomic add lets several of
        // them share it.
        if (m_received != nullptr) m_received->fetch_add(static_cast<int64_t>(n));
    }
    std::atomic<int64_t>* m_received;
};

class CloseBackend : public IRelayBackend {
public:
    void serve(int, std::vector<uint8_t>, const std::atomic<bool>&) override {}
};

class ResetBackend : public IRelayBackend {
public:
    void serve(int fd, std::vector<uint8_t>, const std::atomic<bool>&) override {
        // A zero linger time makes the proxy's close abort the connection.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
};

class SourceBackend : public IRelayBackend {
public:
    explicit SourceBackend(int64_t count) : m_count(count) {}
    void serve(int fd, std::vector<uint8_t>, const std::atomic<bool>& stopping) override {
        // The pattern repeats every 251 bytes: one precomputed block serves
        // every offset.
        std::vector<uint8_t> pattern(kChunk + kPeriod);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % kPeriod);
        int64_t sent = 0;
        while (sent < m_count && !stopping.load()) {
            size_t n = static_cast<size_t>(std::min<int64_t>(m_count - sent, static_cast<int64_t>(kChunk)));
            // At sent = 65536 the offset is 65536 % 251 = 25, and pattern[25] is 25, the value due
            // there. The largest offset, 250, plus a full chunk still fits in kChunk + kPeriod.
            if (!writeAll(fd, pattern.data() + sent % kPeriod, n)) return;
            sent += static_cast<int64_t>(n);
        }
        // Draining until the client closes matters: closing a TCP socket with unread input can
        // reset it and lose the end of the data.
        readLoop(fd, stopping, [](const uint8_t*, size_t) { return true; });
    }

private:
    int64_t m_count;
};

}  // namespace

std::shared_ptr<IRelayBackend> makeEchoBackend() { return std::make_shared<EchoBackend>(); }
std::shared_ptr<IRelayBackend> makeSilentBackend(std::atomic<int64_t>* received) {
    return std::make_shared<SilentBackend>(received);
}
std::shared_ptr<IRelayBackend> makeCloseBackend() { return std::make_shared<CloseBackend>(); }
std::shared_ptr<IRelayBackend> makeResetBackend() { return std::make_shared<ResetBackend>(); }
std::shared_ptr<IRelayBackend> makeSourceBackend(int64_t count) {
    return std::make_shared<SourceBackend>(count);
}

}  // namespace relay_proxy
