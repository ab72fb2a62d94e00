// Loopback goodput of one brisel::BriselConnection (BSX over UDP) driven by the
// runtime's input/output thread, at 0 % and 5 % loss of the segments carrying
// payload, as a ratio to one brisel::TcpConnection moving the same bytes in
// the same run. The other side is the passive BSX peer on its own thread;
// loss comes from the seeded UDP relay (a run through the relay without loss
// is printed so its own cost can be told apart). Upload: the connection
// sends and its engine recovers the losses. Download: the peer sends, with
// FEC (groups of 8 + 2) on the lossy path; the peer's own loss recovery is a
// plain 200 ms timeout, so the lossy download figure says more about the
// path than about the connection. Without loss the peer's thread is the
// slower side, so the CPU time the input/output thread spends per MiB is
// printed too: the connection's own cost, against the TCP connection's and
// against the floor of datagram traffic: a plain UDP sender and receiver of
// 1404-byte datagrams, one system call per datagram, each on its own thread
// (the CPU time of each thread per MiB of payload). Per segment the
// connection's thread both sends and receives a datagram (data one way, its
// acknowledgement the other), so its figures are set against the floor of
// one send and one receive per datagram (the two threads' sum); the
// connection batches its datagrams (recvmmsg, sendmmsg) and does the
// engine's work on top.
// Prints its figures and finishes by itself in well under a minute. Traffic
// stays on 127.0.0.1.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/counting_callback.h"
#include "bench/support/tcp_connection_pair.h"
#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/connection/brisel_connection.h"
#include "brisel-sdk/connection/tcp_connection.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_test_support.h"
#include "tests/peers/bsx_udp_peer/bsx_udp_peer.h"
#include "tests/peers/bsx_udp_peer/lossy_udp_relay.h"

namespace {

using namespace brisel;
using Clock = std::chrono::steady_clock;

constexpr size_t kCleanBytes = 24u * 1024 * 1024;  // per run without loss
constexpr size_t kLossyBytes = 8u * 1024 * 1024;   // per run with loss
constexpr int kChunk = 16 * 1024;                  // bytes per send call
constexpr int kRuns = 3;                           // best of
constexpr auto kRunBound = std::chrono::seconds(20);

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the input/output thread, which runs every connection.
clockid_t g_ioClock;

bool findIoClock() {
    pthread_t io{};
    testing::runOnIo([&] { io = pthread_self(); });
    return pthread_getcpuclockid(io, &g_ioClock) == 0;
}

double ioCpuSeconds() {
    timespec t{};
    clock_gettime(g_ioClock, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// One measured run: wall time (negative when it failed) and the input/output
// thread's CPU time over it, both in seconds.
struct Figure {
    double secs = -1;
    double ioCpu = 0;
};

// Times fn, which returns false on failure.
Figure measure(const std::function<bool()>& fn) {
    const double cpu = ioCpuSeconds();
    const Clock::time_point start = Clock::now();
    const bool ok = fn();
    Figure f;
    f.secs = ok ? seconds(start) : -1;
    f.ioCpu = ioCpuSeconds() - cpu;
    return f;
}

using bench::CountingCallback;
using bench::TcpPair;

// Offers `total` bytes to a connection on the input/output thread; a refusal
// for lack of room (either kind's "queue full") waits for the next turn.
class SendPump : public std::enable_shared_from_this<SendPump> {
public:
    SendPump(std::shared_ptr<Connection> connection, size_t total, int64_t retryMicros)
        : m_connection(std::move(connection)), m_total(total), m_retryMicros(retryMicros) {}

    void start() {
        auto self = shared_from_this();
        NetThread::PostTask(NetThread::IO, [self] { self->step(); });
    }
    int error() const { return m_error; }

private:
    void step() {
        for (int i = 0; i < 64 && m_offered < m_total; ++i) {
            const int length = static_cast<int>(std::min<size_t>(m_chunk.size(), m_total - m_offered));
            const int result = m_connection->send(m_chunk.data(), length);
            if (result == kConnErrSendQueueFull) break;
            if (result != length) {
                m_error = result;
                m_connection.reset();
                return;
            }
            m_offered += static_cast<size_t>(length);
        }
        if (m_offered >= m_total) {
            m_connection.reset();  // released on the input/output thread
            return;
        }
        auto self = shared_from_this();
        NetThread::PostDelayedTask(
            NetThread::IO, [self] { self->step(); }, m_retryMicros);
    }

    std::shared_ptr<Connection> m_connection;
    std::vector<uint8_t> m_chunk = std::vector<uint8_t>(kChunk, 0x5C);
    size_t m_total;
    int64_t m_retryMicros;
    size_t m_offered = 0;
    std::atomic<int> m_error{0};
};

// ---- UDP floor -------------------------------------------------------------------

constexpr int kFloorDatagram = 1404;
// Datagrams the sender may be ahead of the receiver, so that nothing is lost
// in the receiver's socket buffer.
constexpr uint64_t kFloorWindow = 512;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// CPU seconds of the sending and of the receiving thread for `total` bytes of
// 1404-byte datagrams over loopback, one send or recv per datagram.
struct FloorFigure {
    double sendCpu = -1;
    double recvCpu = -1;
};

bool udpFloor(size_t total, FloorFigure* out) {
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 * 1024 * 1024;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (rx >= 0) ::close(rx);
        if (tx >= 0) ::close(tx);
        return false;
    }
    const uint64_t count = (total + kFloorDatagram - 1) / kFloorDatagram;
    std::mutex mutex;
    std::condition_variable progress;
    uint64_t received = 0;  // under mutex
    timeval bound{5, 0};    // a lost datagram ends the receiver instead of hanging it
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));

    std::thread receiver([&] {
        std::vector<uint8_t> buffer(2048);
        const double cpu0 = threadCpuSeconds();
        uint64_t got = 0;
        while (got < count) {
            if (::recv(rx, buffer.data(), buffer.size(), 0) != kFloorDatagram) break;
            ++got;
            if (got % 64 == 0 || got == count) {
                std::lock_guard<std::mutex> lock(mutex);
                received = got;
                progress.notify_one();
            }
        }
        out->recvCpu = got == count ? threadCpuSeconds() - cpu0 : -1;
        std::lock_guard<std::mutex> lock(mutex);
        received = count;  // also when it gave up: the sender must not wait forever
        progress.notify_one();
    });
    std::thread sender([&] {
        std::vector<uint8_t> datagram(kFloorDatagram, 0x4D);
        const double cpu0 = threadCpuSeconds();
        bool ok = true;
        for (uint64_t sent = 0; ok && sent < count; ++sent) {
            if (sent >= kFloorWindow) {
                std::unique_lock<std::mutex> lock(mutex);
                progress.wait(lock, [&] { return received + kFloorWindow > sent; });
            }
            ok = ::send(tx, datagram.data(), datagram.size(), 0) == kFloorDatagram;
        }
        out->sendCpu = ok ? threadCpuSeconds() - cpu0 : -1;
    });
    sender.join();
    receiver.join();
    ::close(rx);
    ::close(tx);
    return out->sendCpu > 0 && out->recvCpu > 0;
}

// ---- TCP baseline -------------------------------------------------------------

bool tcpUpload(testing::LoopbackListener& listener, size_t total, Figure* figure) {
    TcpPair pair;
    if (!bench::openTcpPair(listener, pair)) return false;
    auto pump = std::make_shared<SendPump>(pair.connection, total, 0);
    *figure = measure([&] {
        pump->start();
        std::vector<uint8_t> sink(256 * 1024);
        size_t got = 0;
        while (got < total) {
            const ssize_t n = ::recv(pair.peer, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return got == total && pump->error() == 0;
    });
    bench::closeTcpPair(pair);
    return figure->secs > 0;
}

bool tcpDownload(testing::LoopbackListener& listener, size_t total, Figure* figure) {
    TcpPair pair;
    if (!bench::openTcpPair(listener, pair)) return false;
    std::vector<uint8_t> chunk(kChunk, 0x6B);
    *figure = measure([&] {
        bool ok = true;
        for (size_t sent = 0; ok && sent < total;) {
            const size_t n = std::min<size_t>(chunk.size(), total - sent);
            ok = testing::writeFully(pair.peer, chunk.data(), n);
            sent += n;
        }
        return ok && testing::waitUntil([&] { return pair.callback->m_received.load() >= total; }, kRunBound);
    });
    bench::closeTcpPair(pair);
    return figure->secs > 0;
}

// ---- BSX ------------------------------------------------------------------------

struct BsxPath {
    double lossPercent = 0;
    bool viaRelay = false;
    bool fec = false;  // the peer protects its own data
};

struct BsxRun {
    std::unique_ptr<bsxpeer::BsxUdpPeer> peer;
    std::unique_ptr<bsxpeer::LossyUdpRelay> relay;
    std::shared_ptr<BriselConnection> connection;
    std::shared_ptr<CountingCallback> callback;

    bool open(const BsxPath& path, bool upload, uint64_t seed) {
        bsxpeer::UdpPeerConfig config;
        if (path.fec) {
            config.fecK = 8;
            config.fecN = 10;
        }
        peer = std::make_unique<bsxpeer::BsxUdpPeer>(config);
        uint16_t port = peer->port();
        if (path.viaRelay) {
            bsxpeer::RelayConfig relayConfig;
            relayConfig.peerPort = peer->port();
            (upload ? relayConfig.lossToPeerPercent : relayConfig.lossToClientPercent) = path.lossPercent;
            relayConfig.seed = seed;
            relay = std::make_unique<bsxpeer::LossyUdpRelay>(relayConfig);
            port = relay->port();
        }
        std::shared_ptr<MemoryPool<DataWrapper>> pool = bufferPool();
        callback = std::make_shared<CountingCallback>(pool);
        testing::runOnIo([&] {
            connection = std::make_shared<BriselConnection>(pool, timerPool(), getUDPSocketFactory());
            connection->setCallback(callback);
            connection->open(SocketAddr("127.0.0.1", port), 5000);
        });
        return testing::waitUntil([&] { return callback->m_state == kConnStateConnected; });
    }

    ~BsxRun() {
        testing::runOnIo([&] {
            if (connection) connection->close();
            connection.reset();
        });
    }
};

bool bsxUpload(const BsxPath& path, size_t total, uint64_t seed, Figure* figure) {
    BsxRun run;
    if (!run.open(path, true, seed)) return false;
    // The engine frees send memory as acknowledgements come in; 0.5 ms between
    // offers when it is full.
    auto pump = std::make_shared<SendPump>(run.connection, total, 500);
    *figure = measure([&] {
        pump->start();
        return testing::waitUntil(
                   [&] {
                       return run.peer->receivedSize() >= total || pump->error() != 0 ||
                              run.callback->m_error != 0;
                   },
                   kRunBound) &&
               pump->error() == 0 && run.callback->m_error == 0;
    });
    return figure->secs > 0;
}

bool bsxDownload(const BsxPath& path, size_t total, uint64_t seed, Figure* figure) {
    BsxRun run;
    if (!run.open(path, false, seed)) return false;
    std::vector<uint8_t> bytes(total, 0x3A);
    *figure = measure([&] {
        run.peer->send(bytes.data(), bytes.size());
        return testing::waitUntil(
                   [&] { return run.callback->m_received.load() >= total || run.callback->m_error != 0; },
                   kRunBound) &&
               run.callback->m_error == 0;
    });
    return figure->secs > 0;
}

// The fastest of kRuns and the least input/output CPU among them; false when
// a run failed.
bool best(const std::function<bool(int run, Figure*)>& once, Figure* out) {
    out->secs = 1e18;
    out->ioCpu = 1e18;
    for (int run = 0; run < kRuns; ++run) {
        Figure f;
        if (!once(run, &f)) return false;
        out->secs = std::min(out->secs, f.secs);
        out->ioCpu = std::min(out->ioCpu, f.ioCpu);
    }
    return true;
}

}  // namespace

int main() {
    setLogLevel(kLogPlain);  // refusals for lack of send memory would be logged on every offer
    if (initSdk() != 0 || !findIoClock()) {
        std::fprintf(stderr, "runtime did not start\n");
        return 1;
    }
    testing::LoopbackListener listener;
    const BsxPath direct{0, false, false};
    const BsxPath relayClean{0, true, false};
    const BsxPath relayLossy{5, true, false};
    const BsxPath relayLossyFec{5, true, true};

    Figure tcpUp, tcpDown, up0, upRelay0, up5, down0, down5;
    // The floor's least CPU of kRuns, like the other rows.
    FloorFigure floor;
    floor.sendCpu = floor.recvCpu = 1e18;
    bool floorOk = true;
    for (int run = 0; run < kRuns && floorOk; ++run) {
        FloorFigure f;
        floorOk = udpFloor(kCleanBytes, &f);
        floor.sendCpu = std::min(floor.sendCpu, f.sendCpu);
        floor.recvCpu = std::min(floor.recvCpu, f.recvCpu);
    }
    const bool ok =
        floorOk && best([&](int, Figure* f) { return tcpUpload(listener, kCleanBytes, f); }, &tcpUp) &&
        best([&](int, Figure* f) { return tcpDownload(listener, kCleanBytes, f); }, &tcpDown) &&
        best([&](int, Figure* f) { return bsxUpload(direct, kCleanBytes, 1, f); }, &up0) &&
        best([&](int, Figure* f) { return bsxUpload(relayClean, kCleanBytes, 1, f); }, &upRelay0) &&
        best([&](int run, Figure* f) { return bsxUpload(relayLossy, kLossyBytes, 11 + run, f); }, &up5) &&
        best([&](int, Figure* f) { return bsxDownload(direct, kCleanBytes, 1, f); }, &down0) &&
        best([&](int run, Figure* f) { return bsxDownload(relayLossyFec, kLossyBytes, 21 + run, f); },
             &down5);
    cleanupSdk();
    if (!ok) {
        std::fprintf(stderr, "bsx_connection_bench: a run failed\n");
        return 1;
    }

    const double mib[] = {kCleanBytes / 1048576.0, kLossyBytes / 1048576.0};
    auto rate = [&](const Figure& f, int lossy) { return mib[lossy] / f.secs; };
    auto cpuPerMib = [&](const Figure& f, int lossy) { return f.ioCpu * 1000.0 / mib[lossy]; };
    std::printf(
        "bsx_connection_bench: %zu MiB per clean run, %zu MiB per lossy run, %d-byte sends, best of %d\n",
        kCleanBytes >> 20, kLossyBytes >> 20, kChunk, kRuns);
    const double floorSend = floor.sendCpu * 1000.0 / mib[0];
    const double floorRecv = floor.recvCpu * 1000.0 / mib[0];
    const double floorBoth = floorSend + floorRecv;
    std::printf("%-40s %8s %12s %16s %14s\n", "", "MiB/s", "x TCP", "io ms CPU/MiB", "x UDP floor");
    auto line = [&](const char* what, const Figure& f, int lossy, const Figure& tcp) {
        std::printf("%-40s %8.1f %12.3f %9.2f (%.2f x TCP) %6.2f\n", what, rate(f, lossy),
                    rate(f, lossy) / rate(tcp, 0), cpuPerMib(f, lossy),
                    cpuPerMib(f, lossy) / cpuPerMib(tcp, 0), cpuPerMib(f, lossy) / floorBoth);
    };
    std::printf("%-40s %8s %12s %9.2f\n", "floor: plain UDP send, 1404 B, 1 call", "", "", floorSend);
    std::printf("%-40s %8s %12s %9.2f\n", "floor: plain UDP receive, 1404 B, 1 call", "", "", floorRecv);
    std::printf("%-40s %8s %12s %9.2f\n", "floor: one send and one receive", "", "", floorBoth);
    std::printf("%-40s %8.1f %12s %9.2f\n", "baseline: TcpConnection send", rate(tcpUp, 0), "1",
                cpuPerMib(tcpUp, 0));
    std::printf("%-40s %8.1f %12s %9.2f\n", "baseline: TcpConnection receive", rate(tcpDown, 0), "1",
                cpuPerMib(tcpDown, 0));
    line("BSX send, 0% loss", up0, 0, tcpUp);
    line("BSX send, 0% loss, through the relay", upRelay0, 0, tcpUp);
    line("BSX send, 5% loss (relay)", up5, 1, tcpUp);
    line("BSX receive, 0% loss", down0, 0, tcpDown);
    line("BSX receive, 5% loss (relay, FEC 8+2)", down5, 1, tcpDown);
    std::printf(
        "BSX io CPU per MiB against the unbatched floor of one send and one receive (target at most 1.5): "
        "send %.2f, receive %.2f; against one side alone: send %.2f x floor send, receive %.2f x floor "
        "receive\n",
        cpuPerMib(up0, 0) / floorBoth, cpuPerMib(down0, 0) / floorBoth, cpuPerMib(up0, 0) / floorSend,
        cpuPerMib(down0, 0) / floorRecv);
    return 0;
}
