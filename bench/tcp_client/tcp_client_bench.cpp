// Throughput of the plain TCP client on loopback, each direction, against a
// raw blocking socket pair moving the same bytes in the same run.
//
//   send:    client.send -> fake proxy (silent backend counts the bytes)
//   receive: fake proxy (source backend) -> client onRecv
//   raw:     one blocking writer thread -> one blocking reader thread
//
// Each figure is the best of a few rounds; prints MB/s and the ratio to raw.
#include "netrelay/proxy_proto_helper.h"
#include "netrelay/tcp_client_private.h"

#include "brisel-sdk/log/log.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An exact multiple of kChunk: 268435456 / 65536 is 4096, so a send round makes 4096 full-size
// calls and no short last one.
constexpr int64_t kBytes = 256ll << 20;  // per round and direction
constexpr size_t kChunk = 64 * 1024;     // bytes per send call
constexpr int kRounds = 3;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Decimal megabytes, unlike the MiB of the report's heading: 268435456 bytes in 0.1 s give about
// 2684 MB/s.
double mbps(int64_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; }

// Raw baseline: a connected loopback pair, blocking writes and reads.
double rawRound() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    // The port stays 0, so bind picks a free one; getsockname then writes it back into sin for the
    // connect below.
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
    // One thread can connect and then accept because the kernel completes the handshake against
    // the listen backlog.
    int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(writer, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    int reader = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    std::vector<uint8_t> out(kChunk, 0x5A);
    auto start = Clock::now();
    std::thread w([&] {
        int64_t sent = 0;
        while (sent < kBytes) {
            // MSG_NOSIGNAL turns a closed reader into an error return, which ends the loop,
            // instead of a SIGPIPE that would kill the process.
            ssize_t n = ::send(writer, out.data(), std::min<int64_t>(kChunk, kBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
    });
    std::vector<uint8_t> in(kChunk);
    int64_t got = 0;
    while (got < kBytes) {
        ssize_t n = ::recv(reader, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += n;
    }
    // Taken at the last byte read, before the join, so the writer thread's exit is not timed.
    auto end = Clock::now();
    w.join();
    ::close(writer);
    ::close(reader);
    return mbps(got, seconds(start, end));
}

// Turns the client's callbacks into flags that the benchmark thread can wait on. The flags change
// under m_mutex and are never cleared, so an event that comes before its wait is not missed, and
// each round needs a new Counter.
class Counter : public NetRelay::NetRelayCallback {
public:
    void onOpen(int, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    void onRecv(const unsigned char*, int length) override {
        // fetch_add returns the count before this buffer, so length is added again to get the
        // total including it.
        int64_t total = m_received.fetch_add(length) + length;
        if (total >= m_target) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Stamped in the callback itself, so the time the waiting thread needs to wake up
            // stays out of the figure.
            m_doneAt = Clock::now();
            m_done = true;
            m_cond.notify_all();
        }
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_cond.notify_all();
    }
    // Call before open: m_target is a plain integer that onRecv reads without the lock, and at its
    // initial 0 the first receive would already count as done.
    void expect(int64_t n) { m_target = n; }
    bool waitOpen() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A close also ends the wait, so a failed connection is reported without sitting out the
        // 10 s; the final m_open tells the two apart.
        return m_cond.wait_for(lock, std::chrono::seconds(10), [&] { return m_open || m_closed; }) && m_open;
    }
    bool waitDone(Clock::time_point& at) {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool ok =
            m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_done || m_closed; }) && m_done;
        at = m_doneAt;
        return ok;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false, m_done = false, m_closed = false;
    std::atomic<int64_t> m_received{0};
    int64_t m_target = 0;
    Clock::time_point m_doneAt;
};

bool sendAuth(NetRelay::TCPClientPrivate& client) {
    unsigned char* req = nullptr;
    unsigned int len = ProxyProtoHelper::getAuthReq(&req, false, false, "127.0.0.1", "bench", "token", 3);
    int rc = len > 0 ? client.send(req, static_cast<int>(len)) : -1;
    ProxyProtoHelper::freeCommReq(req);
    return rc == 0;
}

// Client -> proxy: from the first send until the proxy has counted every byte.
double sendRound() {
    // Declared before the proxy and so destroyed after it, since the backend keeps a pointer to
    // this counter.
    std::atomic<int64_t> received{0};
    relay_proxy::FakeRelayProxy proxy;
    proxy.backend = relay_proxy::makeSilentBackend(&received);
    if (!proxy.start()) return 0;
    Counter cb;
    // A target out of reach: this direction is finished by the proxy's count, not by what the
    // client receives.
    cb.expect(1ll << 62);
    NetRelay::TCPClientPrivate client;
    if (client.open("127.0.0.1", proxy.port(), &cb) != 0 || !cb.waitOpen() || !sendAuth(client)) return 0;
    std::vector<uint8_t> out(kChunk, 0xA5);
    auto start = Clock::now();
    for (int64_t sent = 0; sent < kBytes; sent += kChunk) {
        if (client.send(out.data(), static_cast<int>(std::min<int64_t>(kChunk, kBytes - sent))) != 0)
            return 0;
    }
    // Counted from the first send, so the time spent in the send loop uses up part of the 20 s.
    auto deadline = start + std::chrono::seconds(20);
    while (received.load() < kBytes && Clock::now() < deadline) std::this_thread::yield();
    auto end = Clock::now();
    int64_t got = received.load();
    client.close();
    proxy.stop();
    return got >= kBytes ? mbps(kBytes, seconds(start, end)) : 0;
}

// Proxy -> client: from the open until onRecv has seen every byte.
double receiveRound() {
    relay_proxy::FakeRelayProxy proxy;
    proxy.backend = relay_proxy::makeSourceBackend(kBytes);
    if (!proxy.start()) return 0;
    Counter cb;
    // The auth reply reaches onRecv too, so its length is added to the target; the rate below
    // still counts only kBytes.
    cb.expect(kBytes + static_cast<int64_t>(ProxyProtoHelper::getAuthRspLen()));
    NetRelay::TCPClientPrivate client;
    if (client.open("127.0.0.1", proxy.port(), &cb) != 0 || !cb.waitOpen()) return 0;
    auto start = Clock::now();
    if (!sendAuth(client)) return 0;
    Clock::time_point end;
    bool ok = cb.waitDone(end);
    client.close();
    proxy.stop();
    return ok ? mbps(kBytes, seconds(start, end)) : 0;
}

// A failed client round returns 0 and so loses to any good one: rounds of 0, 900 and 950 give 950.
// The result is 0 only if no round succeeded.
template <typename F>
double best(F round) {
    double b = 0;
    for (int i = 0; i < kRounds; ++i) b = std::max(b, round());
    return b;
}

}  // namespace

int main() {
    brisel::setLogLevel(brisel::kLogWarning);
    auto t0 = Clock::now();
    double raw = best(rawRound);
    double sendRate = best(sendRound);
    double recvRate = best(receiveRound);
    std::printf("tcp_client_bench: %lld MiB per round, best of %d, loopback\n",
                static_cast<long long>(kBytes >> 20), kRounds);
    std::printf("  raw socket pair   %9.1f MB/s\n", raw);
    std::printf("  client send       %9.1f MB/s  ratio %.2f\n", sendRate, raw > 0 ? sendRate / raw : 0.0);
    std::printf("  client receive    %9.1f MB/s  ratio %.2f\n", recvRate, raw > 0 ? recvRate / raw : 0.0);
    std::printf("  took %.1f s\n", seconds(t0, Clock::now()));
    // Only the two client directions decide the exit code; a raw figure of 0 just makes the ratios
    // print as 0.00.
    return sendRate > 0 && recvRate > 0 ? 0 : 1;
}
