// Loopback throughput of one brisel::TcpConnection driven by the runtime's
// input/output thread, in both directions, as a ratio to the plain TCP client
// (NetRelay createNetClient(1), its own threads) moving the same bytes in the
// same run; a plain blocking socket pair is printed for reference. Prints its
// figures and finishes by itself in a few seconds. Traffic stays on
// 127.0.0.1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/counting_callback.h"
#include "bench/support/tcp_connection_pair.h"
#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/connection/tcp_connection.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_test_support.h"
#include "netrelay/net_relay_api.h"

namespace {

using namespace brisel;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotalBytes = 256u * 1024 * 1024;  // per measured run
constexpr int kChunk = 64 * 1024;                   // bytes per send call
constexpr int kRuns = 5;                            // best of

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Drains fd until total bytes arrived; false on an early close.
bool drain(int fd, size_t total) {
    std::vector<uint8_t> sink(256 * 1024);
    size_t got = 0;
    while (got < total) {
        ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool feed(int fd, size_t total) {
    std::vector<uint8_t> chunk(kChunk, 0x6B);
    for (size_t sent = 0; sent < total;) {
        size_t n = std::min<size_t>(chunk.size(), total - sent);
        if (!testing::writeFully(fd, chunk.data(), n)) return false;
        sent += n;
    }
    return true;
}

// Baseline: blocking sender and blocking receiver on a plain socket pair.
double rawPairSeconds() {
    testing::LoopbackListener listener;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    int server = listener.accept();
    Clock::time_point start = Clock::now();
    std::thread reader([&] { drain(server, kTotalBytes); });
    feed(client, kTotalBytes);
    reader.join();
    double elapsed = seconds(start);
    ::close(client);
    ::close(server);
    return elapsed;
}

using bench::CountingCallback;
using bench::TcpPair;

// Sender on the input/output thread: each task offers chunks until the
// connection refuses (queue full) or a batch is done, then posts itself
// again, so the pump serves the socket's write watch in between.
struct SendPump {
    std::shared_ptr<TcpConnection> connection;
    std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk, 0x5C);
    size_t offered = 0;
    std::atomic<int> error{0};

    void step(std::shared_ptr<SendPump> self) {
        for (int i = 0; i < 16 && offered < kTotalBytes; ++i) {
            int length = static_cast<int>(std::min<size_t>(chunk.size(), kTotalBytes - offered));
            int result = connection->send(chunk.data(), length);
            if (result == kConnErrSendQueueFull) break;
            if (result != length) {
                error = result;
                return;
            }
            offered += static_cast<size_t>(length);
        }
        if (offered < kTotalBytes) NetThread::PostTask(NetThread::IO, [self] { self->step(self); });
    }
};

double connectionSendSeconds(testing::LoopbackListener& listener) {
    TcpPair pair;
    if (!bench::openTcpPair(listener, pair)) return -1;
    auto pump = std::make_shared<SendPump>();
    pump->connection = pair.connection;
    Clock::time_point start = Clock::now();
    NetThread::PostTask(NetThread::IO, [pump] { pump->step(pump); });
    bool ok = drain(pair.peer, kTotalBytes);
    double elapsed = seconds(start);
    pump->connection.reset();
    bench::closeTcpPair(pair);
    return ok && pump->error == 0 ? elapsed : -1;
}

double connectionRecvSeconds(testing::LoopbackListener& listener) {
    TcpPair pair;
    if (!bench::openTcpPair(listener, pair)) return -1;
    Clock::time_point start = Clock::now();
    bool ok = feed(pair.peer, kTotalBytes);
    ok = ok && testing::waitUntil([&] { return pair.callback->m_received.load() >= kTotalBytes; },
                                  std::chrono::seconds(30));
    double elapsed = seconds(start);
    bench::closeTcpPair(pair);
    return ok ? elapsed : -1;
}

// The plain TCP client counts what it receives; its send queue has no bound,
// so the bench keeps at most kClientWindow bytes in flight.
constexpr size_t kClientWindow = 16u * 1024 * 1024;

class ClientCallback : public NetRelay::NetRelayCallback {
public:
    void onOpen(int, int) override { m_open = true; }
    void onRecv(const unsigned char*, int length) override { m_received += static_cast<size_t>(length); }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int) override { m_closeCode = code; }

    std::atomic<bool> m_open{false};
    std::atomic<size_t> m_received{0};
    std::atomic<int> m_closeCode{0};
};

// direction: true = client sends to the peer, false = the peer sends.
double plainClientSeconds(testing::LoopbackListener& listener, bool clientSends) {
    ClientCallback callback;
    NetRelay::NetRelayClient* client = NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp);
    if (!client || client->open("127.0.0.1", listener.port(), &callback) != 0) return -1;
    int peer = listener.accept();
    if (!testing::waitUntil([&] { return callback.m_open.load(); })) return -1;
    bool ok = true;
    Clock::time_point start = Clock::now();
    if (clientSends) {
        std::atomic<size_t> drained{0};
        std::thread reader([&] {
            std::vector<uint8_t> sink(256 * 1024);
            while (drained < kTotalBytes) {
                ssize_t n = ::recv(peer, sink.data(), sink.size(), 0);
                if (n <= 0) break;
                drained += static_cast<size_t>(n);
            }
        });
        std::vector<uint8_t> chunk(kChunk, 0x5C);
        for (size_t offered = 0; ok && offered < kTotalBytes;) {
            while (offered - drained.load() > kClientWindow) std::this_thread::yield();
            int length = static_cast<int>(std::min<size_t>(chunk.size(), kTotalBytes - offered));
            ok = client->send(chunk.data(), length) == 0;
            offered += static_cast<size_t>(length);
        }
        reader.join();
        ok = ok && drained == kTotalBytes;
    } else {
        ok = feed(peer, kTotalBytes) &&
             testing::waitUntil([&] { return callback.m_received.load() >= kTotalBytes; },
                                std::chrono::seconds(30));
    }
    double elapsed = seconds(start);
    client->close();
    NetRelay::NetRelayApi::release(client);
    ::close(peer);
    return ok ? elapsed : -1;
}

double mibPerSecond(double secs) { return secs > 0 ? kTotalBytes / (1024.0 * 1024.0) / secs : 0; }

}  // namespace

int main() {
    setLogLevel(kLogPlain);  // the queue-full line would be logged on every refused offer
    if (initSdk() != 0) {
        std::fprintf(stderr, "runtime did not start\n");
        return 1;
    }
    testing::LoopbackListener listener;
    double raw = 1e9, clientSend = 1e9, clientRecv = 1e9, send = 1e9, recv = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        double figures[] = {rawPairSeconds(), plainClientSeconds(listener, true),
                            plainClientSeconds(listener, false), connectionSendSeconds(listener),
                            connectionRecvSeconds(listener)};
        for (double f : figures) {
            if (f < 0) {
                std::fprintf(stderr, "a run failed\n");
                cleanupSdk();
                return 1;
            }
        }
        raw = std::min(raw, figures[0]);
        clientSend = std::min(clientSend, figures[1]);
        clientRecv = std::min(clientRecv, figures[2]);
        send = std::min(send, figures[3]);
        recv = std::min(recv, figures[4]);
    }
    cleanupSdk();

    std::printf("tcp_connection_bench: %zu MiB per run, %d-byte sends, best of %d\n", kTotalBytes >> 20,
                kChunk, kRuns);
    std::printf("reference: blocking socket pair              %8.0f MiB/s\n", mibPerSecond(raw));
    std::printf("baseline: plain TCP client send              %8.0f MiB/s\n", mibPerSecond(clientSend));
    std::printf("baseline: plain TCP client receive           %8.0f MiB/s\n", mibPerSecond(clientRecv));
    std::printf("TcpConnection send (io thread -> peer)       %8.0f MiB/s  = %.2f x plain client\n",
                mibPerSecond(send), clientSend / send);
    std::printf("TcpConnection receive (peer -> onRecv)       %8.0f MiB/s  = %.2f x plain client\n",
                mibPerSecond(recv), clientRecv / recv);
    return 0;
}
