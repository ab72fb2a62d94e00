// BSX engine over the simulated network, in virtual time.
//
// 1. Small messages: 1 KiB every 20 ms, 10 % loss each way, RTT 60-125 ms
//    (one-way delay 30-62.5 ms), the scenario of KCP's published test. Goodput
//    and delivery delay (send call to the peer holding the whole message):
//    average, p99, maximum; the ratio is to the network's own one-way delay
//    measured in the same run.
// 2. Bulk: 16 MiB at 0 %, 1 % and 5 % loss over 100 Mbit/s with RTT 40 ms.
//    Goodput in virtual time, as a ratio to the 0 % run and to the link, and
//    CPU time per MiB (engine, peer and simulator together) as a ratio to
//    memcpy of the same bytes.
// 3. Frames: 64 KiB every 1/60 s (3.75 MiB/s) over 40 ms RTT at 0 %, 1 % and
//    5 % loss each way, towards the passive peer and towards a second engine
//    (which, unlike the peer, trusts only the windows it hears and gives up
//    after its retry limit). Goodput and frame delay (frame handed to the
//    sender to its last byte read by the receiver), p50 and p99 over 10 seeds;
//    the baseline is the path's one-way delay. A row with any frame missing,
//    any connection ended or any stream differing prints FAILED and no figure.
// Each case runs with duplicate and early retransmission on (as connections
// set it) and off.
#include <algorithm>
#include "bench/support/percentile.h"
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_engine_pair.h"
#include "tests/peers/bsx_peer/bsx_sim_pair.h"

namespace {

using bsxpeer::BsxSimPair;
using bsxpeer::SimPairConfig;

double cpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool establish(BsxSimPair& pair) {
    pair.connect();
    return pair.sim().runUntil([&] { return pair.engine()->state == BSX_ESTABLISHED; },
                               pair.sim().nowMicros() + 10000000);
}

struct MessageResult {
    double avgMs, p99Ms, maxMs, goodputKBps, oneWayMs;
    size_t delivered;
    int retransmissionsTotal;
};

MessageResult runMessages(bool fastRetransmit, uint64_t seed) {
    constexpr size_t kMessage = 1024;
    constexpr int kMessages = 1000;
    netsim::Simulator sim(seed);
    SimPairConfig config;
    netsim::PathConfig path;
    path.lossPercent = 10;
    path.delayMs = 30;
    path.jitterMs = 32;
    config.toPeer = config.toEngine = path;
    config.fastRetransmit = fastRetransmit;
    BsxSimPair pair(sim, config);
    MessageResult r{};
    if (!establish(pair)) return r;

    std::vector<uint64_t> sentAt(kMessages), doneAt(kMessages, 0);
    size_t complete = 0;
    pair.peer().setDeliverCallback([&](const uint8_t*, size_t, uint32_t) {
        const size_t whole = pair.peer().deliveredBytes() / kMessage;
        while (complete < whole && complete < kMessages) doneAt[complete++] = sim.nowMicros();
    });
    // The network's own delay, measured on a twin path with the same settings.
    netsim::PathConfig probe = path;
    probe.lossPercent = 0;
    std::vector<uint64_t> probeDelays;
    uint64_t probeSent = 0;
    const int probePath = sim.addPath(
        probe, [&](const uint8_t*, size_t) { probeDelays.push_back(sim.nowMicros() - probeSent); });

    std::vector<uint8_t> msg(kMessage, 0x5A);
    const uint64_t start = sim.nowMicros();
    for (int i = 0; i < kMessages; ++i) {
        sim.scheduleAt(start + uint64_t(i) * 20000, [&, i] {
            sentAt[i] = sim.nowMicros();
            pair.engineSend(msg.data(), msg.size());
        });
    }
    // Probes spaced so that they never queue behind each other.
    for (int i = 0; i < 200; ++i) {
        sim.scheduleAt(start + uint64_t(i) * 100000 + 50000, [&] {
            probeSent = sim.nowMicros();
            sim.send(probePath, msg.data(), 1);
        });
    }
    sim.runUntil([&] { return complete >= kMessages; }, start + uint64_t(kMessages) * 20000 + 120000000);
    std::vector<double> delays;
    for (size_t i = 0; i < complete; ++i)
        delays.push_back(static_cast<double>(doneAt[i] - sentAt[i]) / 1000.0);
    std::sort(delays.begin(), delays.end());
    r.delivered = complete;
    if (!delays.empty()) {
        r.avgMs = std::accumulate(delays.begin(), delays.end(), 0.0) / static_cast<double>(delays.size());
        r.p99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
        r.maxMs = delays.back();
        const double seconds = static_cast<double>(doneAt[complete - 1] - start) / 1e6;
        r.goodputKBps = static_cast<double>(complete * kMessage) / 1024.0 / seconds;
    }
    r.oneWayMs =
        probeDelays.empty()
            ? 0
            : static_cast<double>(std::accumulate(probeDelays.begin(), probeDelays.end(), uint64_t{0})) /
                  static_cast<double>(probeDelays.size()) / 1000.0;
    r.retransmissionsTotal = pair.engine()->retransmissionsTotal;
    return r;
}

struct BulkResult {
    double goodputMBps, cpuPerMiBms, virtualSeconds;
    bool complete;
    uint32_t transmissions;
};

BulkResult runBulk(double loss, bool fastRetransmit, uint64_t seed) {
    constexpr size_t kBytes = 16 << 20;
    netsim::Simulator sim(seed);
    SimPairConfig config;
    netsim::PathConfig path;
    path.lossPercent = loss;
    path.delayMs = 20;
    path.jitterMs = 2;
    path.bytesPerSecond = 100000000 / 8;
    path.queueBytes = 1 << 20;
    config.toPeer = config.toEngine = path;
    config.fastRetransmit = fastRetransmit;
    BulkResult r{};
    const double cpu0 = cpuSeconds();
    BsxSimPair pair(sim, config);
    if (!establish(pair)) return r;
    std::vector<uint8_t> data(kBytes, 0xA5);
    const uint64_t start = sim.nowMicros();
    pair.engineSend(data.data(), data.size());
    r.complete = sim.runUntil([&] { return pair.peer().deliveredBytes() >= kBytes; }, start + 600000000);
    const double cpu = cpuSeconds() - cpu0;
    r.virtualSeconds = static_cast<double>(sim.nowMicros() - start) / 1e6;
    r.goodputMBps = static_cast<double>(pair.peer().deliveredBytes()) / (1 << 20) / r.virtualSeconds;
    r.cpuPerMiBms = cpu * 1000.0 / (kBytes >> 20);
    r.transmissions = pair.engine()->dataTransmissions;
    return r;
}

constexpr size_t kFrameBytes = 64 * 1024;
constexpr int kFrames = 120;
constexpr uint32_t kFps = 60;

netsim::PathConfig framePath(double loss) {
    netsim::PathConfig path;
    path.lossPercent = loss;
    path.delayMs = 20;
    return path;
}

// The frame stream towards the passive peer: the same frames, times and
// path as bsxpeer::runFrameStream, the peer reading everything at once.
bsxpeer::FrameStreamResult runPeerFrames(double loss, bool fastRetransmit, uint64_t seed) {
    bsxpeer::FrameStreamResult r;
    netsim::Simulator sim(seed);
    SimPairConfig config;
    config.toPeer = config.toEngine = framePath(loss);
    config.fastRetransmit = fastRetransmit;
    BsxSimPair pair(sim, config);
    r.established = establish(pair);
    if (!r.established) return r;
    std::vector<uint8_t> stream(kFrames * kFrameBytes);
    netsim::Random fill(seed * 7919 + 1);
    for (auto& b : stream) b = static_cast<uint8_t>(fill.next());
    const uint64_t start = sim.nowMicros() + 1000;
    const uint64_t period = 1000000 / kFps;
    std::vector<uint64_t> doneAt;
    pair.peer().setDeliverCallback([&](const uint8_t*, size_t, uint32_t) {
        const size_t total = pair.peer().deliveredBytes();
        while (doneAt.size() < kFrames && total >= (doneAt.size() + 1) * kFrameBytes)
            doneAt.push_back(sim.nowMicros());
    });
    for (int i = 0; i < kFrames; ++i)
        sim.scheduleAt(start + uint64_t(i) * period,
                       [&, i] { pair.engineSend(stream.data() + size_t(i) * kFrameBytes, kFrameBytes); });
    sim.runUntil([&] { return pair.engineClosed() || (doneAt.size() == kFrames && pair.engineSendDone()); },
                 start + (kFrames - 1) * period + 20000000);
    r.framesArrived = static_cast<int>(doneAt.size());
    r.bytesExact = pair.peer().received() == stream;
    r.senderCloseCode = pair.engineClosed() ? BSX_ERR_CLOSED : 0;
    r.senderDone = pair.engineSendDone();
    for (size_t i = 0; i < doneAt.size(); ++i)
        r.frameDelayMs.push_back(static_cast<double>(doneAt[i] - (start + i * period)) / 1000.0);
    if (!doneAt.empty())
        r.goodputMiBps = static_cast<double>(pair.peer().deliveredBytes()) / (1 << 20) /
                         (static_cast<double>(doneAt.back() - start) / 1e6);
    r.dataTransmissions = pair.engine()->dataTransmissions;
    return r;
}

void frameRow(const char* receiver, double loss, bool fast, bool toEngine) {
    constexpr int kSeeds = 10;
    std::vector<double> delays;
    double goodput = 0;
    uint64_t transmissions = 0;
    int failed = 0;
    uint64_t firstFailedSeed = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        bsxpeer::FrameStreamResult r;
        if (toEngine) {
            bsxpeer::FrameStreamConfig config;
            config.frameBytes = kFrameBytes;
            config.frames = kFrames;
            config.framesPerSecond = kFps;
            config.path = framePath(loss);
            config.fastRetransmit = fast;
            r = bsxpeer::runFrameStream(config, seed);
        } else {
            r = runPeerFrames(loss, fast, seed);
        }
        if (!r.clean(kFrames)) {
            if (failed++ == 0) firstFailedSeed = seed;
            continue;
        }
        delays.insert(delays.end(), r.frameDelayMs.begin(), r.frameDelayMs.end());
        goodput += r.goodputMiBps / kSeeds;
        transmissions += r.dataTransmissions;
    }
    const char* mode = fast ? "106 on" : "106 off";
    if (failed > 0) {
        std::printf("%-13s %-8s %5.0f%%  FAILED: %d of %d runs lost frames or ended (first: seed %llu)\n",
                    receiver, mode, loss, failed, kSeeds, static_cast<unsigned long long>(firstFailedSeed));
        return;
    }
    const double p50 = bench_support::percentile(delays, 0.50);
    std::printf("%-13s %-8s %5.0f%% %9.2f %9.1f %9.1f %9.1f %8.2f %10llu\n", receiver, mode, loss, goodput,
                p50, bench_support::percentile(delays, 0.99), bench_support::percentile(delays, 1.0),
                p50 / 20.0, static_cast<unsigned long long>(transmissions / kSeeds));
}

double memcpyPerMiBms() {
    std::vector<uint8_t> a(16 << 20, 1), b(16 << 20);
    const double t0 = cpuSeconds();
    for (int i = 0; i < 8; ++i) {
        std::memcpy(b.data(), a.data(), a.size());
        a[static_cast<size_t>(i)] = b[static_cast<size_t>(i) + 1];
    }
    const double t = cpuSeconds() - t0;
    return t * 1000.0 / (8 * 16);
}

}  // namespace

int main() {
    std::printf("BSX engine over the simulated network (virtual time)\n\n");
    std::printf("1 KiB every 20 ms, loss 10%% each way, RTT 60-125 ms, 1000 messages\n");
    std::printf("%-22s %10s %9s %9s %9s %12s %10s\n", "mode", "KiB/s", "avg ms", "p99 ms", "max ms",
                "avg/one-way", "resent");
    for (bool fast : {true, false}) {
        const MessageResult m = runMessages(fast, 2024);
        std::printf("%-22s %10.1f %9.1f %9.1f %9.1f %12.2f %10d%s\n",
                    fast ? "fast retransmit (106)" : "loss marking only", m.goodputKBps, m.avgMs, m.p99Ms,
                    m.maxMs, m.oneWayMs > 0 ? m.avgMs / m.oneWayMs : 0.0, m.retransmissionsTotal,
                    m.delivered == 1000 ? "" : "  INCOMPLETE");
        if (fast) std::printf("  network one-way delay (baseline): %.1f ms average\n", m.oneWayMs);
    }

    const double copy = memcpyPerMiBms();
    runBulk(0, true, 1);  // warm-up: first-touch page faults are not the engine's
    std::printf("\nBulk 16 MiB, 100 Mbit/s, RTT 40 ms (baseline: memcpy %.3f ms CPU per MiB)\n", copy);
    std::printf("%-22s %6s %10s %9s %9s %12s %12s %8s\n", "mode", "loss", "MiB/s", "vs 0%", "vs link",
                "CPU ms/MiB", "vs memcpy", "sent");
    for (bool fast : {true, false}) {
        double zero = 0;
        for (double loss : {0.0, 1.0, 5.0}) {
            // Same seed, same run: the CPU figure is the least of three.
            BulkResult b = runBulk(loss, fast, 7);
            for (int i = 0; i < 2; ++i)
                b.cpuPerMiBms = std::min(b.cpuPerMiBms, runBulk(loss, fast, 7).cpuPerMiBms);
            if (loss == 0) zero = b.goodputMBps;
            std::printf("%-22s %5.0f%% %10.2f %9.2f %9.2f %12.2f %12.1f %8u%s\n",
                        fast ? "fast retransmit (106)" : "loss marking only", loss, b.goodputMBps,
                        zero > 0 ? b.goodputMBps / zero : 0.0, b.goodputMBps / (100.0 / 8 * 1e6 / (1 << 20)),
                        b.cpuPerMiBms, copy > 0 ? b.cpuPerMiBms / copy : 0.0, b.transmissions,
                        b.complete ? "" : "  INCOMPLETE");
        }
    }

    std::printf("\n64 KiB frames at 60/s (3.75 MiB/s offered), RTT 40 ms, %d frames x 10 seeds per row\n",
                kFrames);
    std::printf("(baseline: the path's one-way delay, 20 ms; p50/one-way is the ratio)\n");
    std::printf("%-13s %-8s %6s %9s %9s %9s %9s %8s %10s\n", "receiver", "mode", "loss", "MiB/s", "p50 ms",
                "p99 ms", "max ms", "p50/1way", "sent/run");
    for (bool toEngine : {false, true})
        for (bool fast : {true, false})
            for (double loss : {0.0, 1.0, 5.0})
                frameRow(toEngine ? "engine" : "passive peer", loss, fast, toEngine);
    return 0;
}
