// The transport's main figures side by side: 64 KiB frames at 60 per second
// from a NetRelay client to the relay proxy's side, for each protocol type
// and for 0 %, 1 % and 5 % datagram loss on the UDP path (a loopback UDP
// relay in this program drops them, both ways). The client sends, so what is
// measured is the transport's own sending (TCP connection, BSX engine, stream
// protocol and its rate control); the proxy's side only receives and
// acknowledges. For each run: goodput (and its ratio to the offered load),
// the median and 99th percentile delivery delay of a frame (from the client's
// send call to the proxy's reassembly of its last byte), and the CPU time the transport's own threads
// spent per MiB delivered (the proxy, the relay and the pacing are left out),
// also as a ratio to a plain loopback TCP socket pair (both ends) moving bulk
// bytes in the same run. Everything stays on 127.0.0.1; the program ends by itself in
// about a minute.
//
// Every row also says how many frames were lost and, for a session that
// ended before the run was over, its close code; such a row prints no delay
// or CPU figure, and goodput counts only the frames that arrived, over at
// least the time the frames were offered. The program exits with 1 when a
// session ended early.
//
// A second table sends flat out: kFlatOutFrames frames per run with no
// pacing, a frame that send refuses as full (-12028) offered again a moment
// later, as a caller faster than the link must. Each row says how many offers
// were refused as full, whether the session lived through the run, and the
// goodput of the frames that arrived (over the time from the first offer to
// the last frame's arrival); a run whose session ended, or that lost or
// corrupted frames, prints FAILED and no figure.
//
// Options: --type N (only that protocol type; repeatable), --loss P (only that
// loss percentage; repeatable), --runs N (each selected row N times). The
// helper run_under_load.sh runs it beside a busy loop on every core.
//
// Protocol types: 1 plain TCP client; 2 single session over one BSX
// connection; 3 stream session with its TCP channel (one TCP connection);
// 4 stream session without it (TCP master and one BSX channel, downstream
// groups alternating between them).

#include <arpa/inet.h>
#include "bench/support/percentile.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/transport/udp_loss_relay.h"
#include "netrelay/net_relay_api.h"
#include "netrelay/net_relay_callback.h"
#include "netrelay/net_relay_client.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using relay_proxy::FakeStreamProxy;
using relay_proxy::StreamProxyConfig;

constexpr int kFramePayload = 64 * 1024;
constexpr int kHeader = 16;  // u32 length, u32 sequence, u64 hand-over time (us)
constexpr int kFrameBytes = kFramePayload + kHeader;
constexpr int kFps = 60;
constexpr int kFramesPerRun = 180;  // 3 s
constexpr int kFlatOutFrames = 1000;
// A caller told "full" offers the frame again after this pause.
constexpr auto kFullRetryPause = std::chrono::microseconds(200);
constexpr int kSendFull = -12028;
constexpr double kMiB = 1024.0 * 1024.0;

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// CPU nanoseconds of every thread of the process but this one and the test
// peers' ("stream-proxy", "udp-loss-relay"): what the transport's own threads
// spent. Read from /proc (schedstat has nanoseconds).
std::map<int, uint64_t> transportThreadCpu() {
    std::map<int, uint64_t> out;
    const int self = static_cast<int>(::gettid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int tid = std::atoi(e->d_name);
        if (tid == self) continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = {};
        if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
            if (!std::fgets(name, sizeof(name), f)) name[0] = 0;
            std::fclose(f);
        }
        if (std::strncmp(name, "stream-proxy", 12) == 0 || std::strncmp(name, "udp-loss-relay", 14) == 0)
            continue;
        unsigned long long ns = 0;
        if (FILE* f = std::fopen((base + "/schedstat").c_str(), "r")) {
            if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
            std::fclose(f);
        }
        out[tid] = ns;
    }
    closedir(dir);
    return out;
}

// Thread ids of this process whose name starts with one of the peers'.
std::vector<int> peerThreads() {
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char name[64] = {};
        if (FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r")) {
            if (!std::fgets(name, sizeof(name), f)) name[0] = 0;
            std::fclose(f);
        }
        if (std::strncmp(name, "stream-proxy", 12) == 0 || std::strncmp(name, "udp-loss-relay", 14) == 0)
            out.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
    return out;
}

// The relay proxy and the loss relay stand for the far end of the path,
// which does not share the client's processors: under a CPU load their
// threads run at a higher priority (nice kPeerNice) so that what a run
// measures is the client under load, not a starved peer. False when the
// system refused (no privilege).
constexpr int kPeerNice = -10;
bool raisePeerThreads() {
    bool ok = true;
    for (int tid : peerThreads())
        ok = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kPeerNice) == 0 && ok;
    return ok;
}

double cpuSince(const std::map<int, uint64_t>& before) {
    uint64_t total = 0;
    for (const auto& entry : transportThreadCpu()) {
        auto it = before.find(entry.first);
        total += entry.second - (it == before.end() ? 0 : std::min(entry.second, it->second));
    }
    return static_cast<double>(total) / 1e9;
}

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::vector<uint8_t> makeFrame(uint32_t seq) {
    std::vector<uint8_t> f(kFrameBytes, static_cast<uint8_t>(seq));
    put32(f.data(), kFrameBytes);
    put32(f.data() + 4, seq);
    const int64_t t = nowMicros();
    std::memcpy(f.data() + 8, &t, 8);
    return f;
}

// Cuts the received byte stream back into frames and notes each delay.
// Runs on the proxy's thread; read after the proxy stopped or under mutex.
class Assembler {
public:
    void add(const uint8_t* data, size_t length) {
        const int64_t now = nowMicros();
        std::lock_guard<std::mutex> lock(mutex);
        buffer.insert(buffer.end(), data, data + length);
        size_t pos = 0;
        while (buffer.size() - pos >= kHeader) {
            const uint32_t len = get32(buffer.data() + pos);
            if (len != kFrameBytes) {
                corrupt = true;
                buffer.clear();
                return;
            }
            if (buffer.size() - pos < len) break;
            int64_t sent;
            std::memcpy(&sent, buffer.data() + pos + 8, 8);
            delays.push_back(static_cast<double>(now - sent) / 1000.0);
            lastRecvMicros = now;
            pos += len;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(pos));
    }
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return delays.size();
    }

    std::mutex mutex;
    std::vector<uint8_t> buffer;
    std::vector<double> delays;  // ms
    int64_t lastRecvMicros = 0;
    bool corrupt = false;
};

class ClientEvents : public NetRelay::NetRelayCallback {
public:
    void onOpen(int, int) override { opened.store(true); }
    void onRecv(const unsigned char*, int) override {}
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override {
        this->code.store(code);
        this->subCode.store(subCode);
        closed.store(true);
    }
    // The code worth printing: the sub code when there is one.
    int closeCode() const { return subCode.load() != 0 ? subCode.load() : code.load(); }
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    std::atomic<int> code{0};
    std::atomic<int> subCode{0};
};

struct Result {
    bool ok = false;
    std::string note;
    double goodputMiBs = 0;
    double p50 = 0, p99 = 0;  // ms
    double cpuMsPerMiB = 0;
    size_t frames = 0;
    // The session ended before the bench closed it: onClose's codes, or the
    // first failed send.
    bool endedEarly = false;
    int closeCode = 0, closeSubCode = 0;
    int sendError = 0;
    bool peersRaised = false;
    uint64_t refusedFull = 0;  // flat out: send answers of "full"
};

NetRelay::NetRelayClient* makeClient(int type) {
    switch (type) {
        case 1:
            return NetRelay::NetRelayApi::createNetClient(static_cast<NetRelay::NetRelayProtoType>(1));
        case 2:
            return NetRelay::NetRelayApi::createMultiClient(false, "bench", "req", "10.0.0.1", "token=bench",
                                                            1, false);
        case 3:
            return NetRelay::NetRelayApi::createMultiClient(false, "bench", "req", "10.0.0.1", "token=bench",
                                                            3, false);
        default:
            return NetRelay::NetRelayApi::createMultiClient(false, "bench", "req", "10.0.0.1", "token=bench",
                                                            3, true);
    }
}

// One run: frames at kFps (paced), or kFlatOutFrames as fast as send takes them.
Result runOne(int type, double lossPercent, bool flatOut = false) {
    Result result;
    const int frameCount = flatOut ? kFlatOutFrames : kFramesPerRun;
    StreamProxyConfig config;
    config.protocol = type <= 2 ? StreamProxyConfig::Protocol::kRaw : StreamProxyConfig::Protocol::kStream;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    config.groupBytes = kFrameBytes;
    config.keepUpstream = false;  // the assembler below sees every byte
    // The proxy's TCP listener and the relay's UDP socket share one port
    // number, so a client that opens both towards it sends its datagrams
    // through the relay.
    Assembler assembler;
    std::unique_ptr<FakeStreamProxy> proxy;
    std::unique_ptr<UdpLossRelay> relay;
    for (int attempt = 0; attempt < 20 && !relay; ++attempt) {
        proxy = std::make_unique<FakeStreamProxy>(config);
        proxy->setUpstreamListener([&assembler](const uint8_t* d, size_t n) { assembler.add(d, n); });
        if (!proxy->start(0, 0)) continue;
        auto r = std::make_unique<UdpLossRelay>(proxy->udpPort(), lossPercent, 1000 + attempt);
        if (r->start(proxy->port()))
            relay = std::move(r);
        else
            proxy->stop();
    }
    if (!relay) {
        result.note = "no free port pair";
        return result;
    }
    result.peersRaised = raisePeerThreads();

    ClientEvents receiver;
    NetRelay::NetRelayClient* client = makeClient(type);
    client->setRecvTimeout(10000);
    const int opened = client->open("127.0.0.1", proxy->port(), &receiver);
    const Clock::time_point openDeadline = Clock::now() + std::chrono::seconds(5);
    while (opened == 0 && !receiver.opened.load() && Clock::now() < openDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (opened != 0 || !receiver.opened.load()) {
        result.note = "did not open (" + std::to_string(opened != 0 ? opened : receiver.closeCode()) + ")";
        result.endedEarly = true;
        client->close();
        NetRelay::NetRelayApi::release(client);
        return result;
    }
    // Stream kinds: let every channel finish its handshake first.
    if (type == 4)
        FakeStreamProxy::waitFor(
            [&] {
                int n = 0;
                for (const auto& c : proxy->channels()) n += c.authorised;
                return n >= 2;
            },
            3000);

    const std::map<int, uint64_t> cpu0 = transportThreadCpu();
    const int64_t start = nowMicros();
    int sendError = 0;
    for (int i = 0; i < frameCount && sendError == 0; ++i) {
        if (!flatOut) {
            const int64_t due = start + static_cast<int64_t>(i) * 1000000 / kFps;
            while (nowMicros() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const std::vector<uint8_t> frame = makeFrame(static_cast<uint32_t>(i));
        sendError = client->send(frame.data(), static_cast<int>(frame.size()));
        while (flatOut && sendError == kSendFull && !receiver.closed.load()) {
            ++result.refusedFull;
            std::this_thread::sleep_for(kFullRetryPause);
            sendError = client->send(frame.data(), static_cast<int>(frame.size()));
        }
    }
    // Flat out, the last frames may wait behind many others.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(flatOut ? 30 : 4);
    while (assembler.frames() < static_cast<size_t>(frameCount) && Clock::now() < deadline &&
           !receiver.closed.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double cpu = cpuSince(cpu0);
    // Read before the bench's own close, which reports a close too.
    result.endedEarly = receiver.closed.load() || sendError != 0;
    result.closeCode = receiver.code.load();
    result.closeSubCode = receiver.subCode.load();
    result.sendError = sendError;

    client->close();
    NetRelay::NetRelayApi::release(client);
    relay->stop();
    proxy->stop();

    std::lock_guard<std::mutex> lock(assembler.mutex);
    result.frames = assembler.delays.size();
    result.ok = result.frames == static_cast<size_t>(frameCount) && !assembler.corrupt && !result.endedEarly;
    if (assembler.corrupt) {
        result.note = "corrupt stream";
    } else if (result.endedEarly) {
        result.note = result.sendError != 0 ? "send failed (" + std::to_string(result.sendError) + "), "
                                            : std::string();
        if (receiver.closed.load() || result.closeCode != 0 || result.closeSubCode != 0)
            result.note += "ended early, onClose(" + std::to_string(result.closeCode) + ", " +
                           std::to_string(result.closeSubCode) + ")";
    }
    const double mib = static_cast<double>(result.frames) * kFramePayload / kMiB;
    // At least the time over which the frames were offered: a run that lost
    // the tail of its frames cannot look as fast as the offer.
    const double offeredSeconds = flatOut ? 0 : static_cast<double>(kFramesPerRun - 1) / kFps;
    const double elapsed =
        std::max(static_cast<double>(assembler.lastRecvMicros - start) / 1e6, offeredSeconds);
    result.goodputMiBs = result.frames > 0 ? mib / elapsed : 0;
    result.p50 = bench_support::percentile(assembler.delays, 0.50);
    result.p99 = bench_support::percentile(assembler.delays, 0.99);
    result.cpuMsPerMiB = mib > 0 ? cpu * 1000.0 / mib : 0;
    return result;
}

// CPU per MiB of a plain blocking TCP socket pair moving 128 MiB.
double baselineCpuMsPerMiB() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
    int server = ::accept(listener, nullptr, nullptr);
    const size_t total = 128u << 20;
    const double cpu0 = cpuSeconds();
    std::thread reader([&] {
        std::vector<uint8_t> sink(256 * 1024);
        size_t got = 0;
        while (got < total) {
            ssize_t n = ::recv(client, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> chunk(kFrameBytes, 0x5A);
    for (size_t sent = 0; sent < total;) {
        ssize_t n = ::send(server, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reader.join();
    const double cpu = cpuSeconds() - cpu0;
    ::close(client);
    ::close(server);
    ::close(listener);
    return cpu * 1000.0 / (static_cast<double>(total) / kMiB);
}

int quietLog(int, const char*) { return 0; }

struct Options {
    std::vector<int> types;      // empty: all
    std::vector<double> losses;  // empty: all
    int runs = 1;
};

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--type") {
            const int type = std::atoi(value);
            if (type < 1 || type > 4) return false;
            options->types.push_back(type);
        } else if (arg == "--loss") {
            options->losses.push_back(std::atof(value));
        } else if (arg == "--runs") {
            options->runs = std::atoi(value);
            if (options->runs < 1) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--type 1..4]... [--loss PERCENT]... [--runs N]\n", argv[0]);
        return 2;
    }
    if (options.types.empty()) options.types = {1, 2, 3, 4};
    if (options.losses.empty()) options.losses = {0, 1, 5};
    NetRelay::NetRelayApi::setLogCallback(quietLog);
    NetRelay::NetRelayApi::init();

    const double baseline = baselineCpuMsPerMiB();
    const double offered = static_cast<double>(kFps) * kFramePayload / kMiB;
    std::printf("transport_bench: %d-byte frames at %d/s (offered %.2f MiB/s), %d frames per run\n",
                kFramePayload, kFps, offered, kFramesPerRun);
    std::printf("baseline: plain loopback TCP socket pair, bulk: %.3f ms CPU per MiB\n\n", baseline);
    std::printf("%-28s %5s  %9s %6s  %8s %8s  %9s %7s  %-7s %4s  %s\n", "protocol type", "loss", "MiB/s",
                "x offer", "p50 ms", "p99 ms", "CPU ms/MiB", "x base", "frames", "lost", "");

    const char* names[] = {"", "1 TCP client", "2 BSX single session", "3 stream, TCP channel",
                           "4 stream, TCP + BSX"};
    int endedEarly = 0;
    int lossyRows = 0;
    bool peersRaised = true;
    for (double loss : options.losses) {
        for (int type : options.types) {
            for (int run = 0; run < options.runs; ++run) {
                Result r = runOne(type, loss);
                peersRaised = peersRaised && r.peersRaised;
                if (r.endedEarly) ++endedEarly;
                if (r.frames < static_cast<size_t>(kFramesPerRun)) ++lossyRows;
                const int lost = kFramesPerRun - static_cast<int>(r.frames);
                if (!r.ok) {
                    // A failed run: what arrived and why, never a clean delay or CPU figure.
                    std::printf("%-28s %4.0f%%  %9.2f %6.2f  %8s %8s  %9s %7s  %3zu/%d %4d  FAILED: %s\n",
                                names[type], loss, r.goodputMiBs, r.goodputMiBs / offered, "-", "-", "-", "-",
                                r.frames, kFramesPerRun, lost,
                                r.note.empty() ? "frames lost" : r.note.c_str());
                } else {
                    std::printf("%-28s %4.0f%%  %9.2f %6.2f  %8.2f %8.2f  %9.2f %7.1f  %3zu/%d %4d\n",
                                names[type], loss, r.goodputMiBs, r.goodputMiBs / offered, r.p50, r.p99,
                                r.cpuMsPerMiB, baseline > 0 ? r.cpuMsPerMiB / baseline : 0, r.frames,
                                kFramesPerRun, lost);
                }
                std::fflush(stdout);
            }
        }
    }

    std::printf("\nflat out: %d frames per run, no pacing; a frame refused as full is offered again\n",
                kFlatOutFrames);
    std::printf("%-28s %5s  %9s  %12s  %-13s  %-9s %4s  %s\n", "protocol type", "loss", "MiB/s",
                "refused full", "session ended", "frames", "lost", "");
    int flatOutFailed = 0;
    for (double loss : options.losses) {
        for (int type : options.types) {
            for (int run = 0; run < options.runs; ++run) {
                Result r = runOne(type, loss, true);
                peersRaised = peersRaised && r.peersRaised;
                const int lost = kFlatOutFrames - static_cast<int>(r.frames);
                if (!r.ok) {
                    ++flatOutFailed;
                    std::printf("%-28s %4.0f%%  %9s  %12llu  %-13s  %4zu/%d %4d  FAILED: %s\n", names[type],
                                loss, "-", static_cast<unsigned long long>(r.refusedFull),
                                r.endedEarly ? "yes" : "no", r.frames, kFlatOutFrames, lost,
                                r.note.empty() ? "frames lost" : r.note.c_str());
                } else {
                    std::printf("%-28s %4.0f%%  %9.2f  %12llu  %-13s  %4zu/%d %4d\n", names[type], loss,
                                r.goodputMiBs, static_cast<unsigned long long>(r.refusedFull), "no", r.frames,
                                kFlatOutFrames, lost);
                }
                std::fflush(stdout);
            }
        }
    }
    NetRelay::NetRelayApi::cleanup();
    std::printf("\nrows with frames lost: %d; sessions ended early: %d; flat-out rows failed: %d\n",
                lossyRows, endedEarly, flatOutFailed);
    std::printf("peers' threads (relay proxy, loss relay) at nice %d: %s\n", kPeerNice,
                peersRaised ? "yes" : "no (no privilege), so a CPU load slows them as well");
    return endedEarly > 0 || flatOutFailed > 0 ? 1 : 0;
}
