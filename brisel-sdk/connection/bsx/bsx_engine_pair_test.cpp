// The engine as the receiving side against a second engine as the sender,
// over the simulated network: a sender that gives up after its retry limit,
// trusts only the windows it hears and keeps retransmitting early, unlike the
// passive peer. Virtual time; each run replays from its seed (printed on
// failure; NETSIM_SEED replays one).
#include <gtest/gtest.h>
#include "bench/support/percentile.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_engine_pair.h"

namespace {

using brisel::bsx::readHeader;
using brisel::bsx::SegmentHeader;
using bsxpeer::BsxEnginePair;
using bsxpeer::EnginePairConfig;
using bsxpeer::FrameStreamConfig;
using bsxpeer::FrameStreamResult;

constexpr uint32_t kSegment = 1300;
constexpr uint32_t kFirstSeq = 1;  // both engines start at initial sequence 0

uint64_t ms(uint64_t v) { return v * 1000; }

netsim::PathConfig delayOnly(uint32_t oneWayMs) {
    netsim::PathConfig c;
    c.delayMs = oneWayMs;
    return c;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return out;
}

bool isData(const uint8_t* d, size_t n) { return n > readHeader(d).headerLength; }

std::string describe(const FrameStreamResult& r, int frames) {
    char line[256];
    std::snprintf(line, sizeof(line),
                  "established %d, frames %d/%d, exact %d, sender end %d, receiver end %d, resets %d, "
                  "acknowledged %d, %u ms virtual",
                  r.established, r.framesArrived, frames, r.bytesExact, r.senderCloseCode,
                  r.receiverCloseCode, r.resetsReceived, r.senderDone, r.virtualMs);
    return line;
}

// 64 KiB frames at 60 per second, 40 ms RTT, loss each way, 20 seeds per case:
// every frame arrives byte-exact, nothing is reset, nothing hangs.
TEST(BsxEngineToEngine, SixtyFramesPerSecondArriveWholeThroughLoss) {
    struct Case {
        double loss;
        bool fastRetransmit;
    };
    const Case cases[] = {{1, true}, {1, false}, {5, true}, {5, false}};
    std::vector<uint64_t> seeds;
    if (const uint64_t only = netsim::seedFromEnvironment(0)) {
        seeds.push_back(only);
    } else {
        for (uint64_t s = 1; s <= 20; ++s) seeds.push_back(s);
    }
    for (const Case& c : cases) {
        FrameStreamConfig config;
        config.frames = 90;
        config.path = delayOnly(20);
        config.path.lossPercent = c.loss;
        config.fastRetransmit = c.fastRetransmit;
        std::vector<double> delays;
        for (uint64_t seed : seeds) {
            const FrameStreamResult r = bsxpeer::runFrameStream(config, seed);
            if (!r.clean(config.frames))
                ADD_FAILURE() << c.loss << " % loss, setting 106 " << (c.fastRetransmit ? "on" : "off")
                              << ", " << netsim::describeSeed(seed) << ": " << describe(r, config.frames);
            delays.insert(delays.end(), r.frameDelayMs.begin(), r.frameDelayMs.end());
        }
        std::printf("%.0f %% loss, 106 %s: frame delay p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", c.loss,
                    c.fastRetransmit ? "on " : "off", bench_support::percentile(delays, 0.50),
                    bench_support::percentile(delays, 0.99), bench_support::percentile(delays, 1.0));
    }
}

// The receiver's ACKs of three segments are lost, so the sender's timer
// retransmits them, and only the copy of the first (which the receiver holds
// long since) gets through. That copy must be answered: unanswered, the
// sender backs off into its retry limit and resets a connection whose data
// had all arrived.
TEST(BsxEngineToEngine, RetransmissionOfReceivedDataIsAcknowledged) {
    for (bool fastRetransmit : {true, false}) {
        SCOPED_TRACE(std::string("106 ") + (fastRetransmit ? "on" : "off"));
        netsim::Simulator sim(1);
        EnginePairConfig config;
        config.toReceiver = config.toSender = delayOnly(20);
        config.fastRetransmit = fastRetransmit;
        BsxEnginePair pair(sim, config);
        ASSERT_TRUE(pair.establish());
        int acksLost = 0;
        pair.receiver().setOutputFilter([&](const uint8_t*, size_t) {
            if (pair.sender().pcb()->retransmissions > 0) return true;
            ++acksLost;
            return false;
        });
        std::vector<uint32_t> seen;
        pair.sender().setOutputFilter([&](const uint8_t* d, size_t n) {
            if (!isData(d, n)) return true;
            const uint32_t seq = readHeader(d).seq;
            const bool again = std::find(seen.begin(), seen.end(), seq) != seen.end();
            seen.push_back(seq);
            return !again || seq == kFirstSeq;
        });
        const auto data = pattern(3 * kSegment);
        pair.sender().send(data.data(), data.size());
        const uint64_t sentAt = sim.nowMicros();
        ASSERT_TRUE(sim.runUntil([&] { return pair.sender().sendDone() || pair.sender().closed(); },
                                 sentAt + ms(60000)));
        EXPECT_FALSE(pair.sender().closed()) << "ended with " << pair.sender().closeCode();
        EXPECT_GE(acksLost, 3);
        EXPECT_GE(pair.receiver().inputResults().at(BSX_ERR_REJECTED), 1);  // the old copy
        // The first timeout and a round trip.
        EXPECT_LT(sim.nowMicros() - sentAt, ms(300));
        EXPECT_TRUE(pair.receiver().received() == data);
    }
}

// The first segment of a window's worth is lost, and so are the last five,
// until the receiver's application has read up to them. When the first hole
// fills, its ACK goes out before the application reads what it released: the
// sender hears a window of a few segments, not enough to send anything past
// what it has in flight. The read that frees the space must announce it, or
// no segment reaches the receiver to be answered and the sender idles until a
// timeout (or, with setting 106, an early retransmission) stirs it.
TEST(BsxEngineToEngine, ReadThatFreesSpaceReopensTheWindowAtOnce) {
    for (bool fastRetransmit : {false, true}) {
        SCOPED_TRACE(std::string("106 ") + (fastRetransmit ? "on" : "off"));
        netsim::Simulator sim(1);
        EnginePairConfig config;
        config.toReceiver = config.toSender = delayOnly(20);
        config.fastRetransmit = fastRetransmit;
        BsxEnginePair pair(sim, config);
        ASSERT_TRUE(pair.establish());
        const bsx_pcb* s = pair.sender().pcb();

        // The tail: segments of the first flight that start in its last
        // five segments' worth of window.
        constexpr uint32_t kTail = 5 * kSegment;
        const uint32_t edge = kFirstSeq + s->sndWnd;
        ASSERT_GT(s->sndWnd, 100 * kSegment);
        uint32_t tail = edge;  // lowest tail sequence dropped
        bool headLost = false;
        pair.sender().setOutputFilter([&](const uint8_t* d, size_t n) {
            if (!isData(d, n)) return true;
            const uint32_t seq = readHeader(d).seq;
            if (seq == kFirstSeq && !headLost) {
                headLost = true;
                return false;
            }
            if (seq - (edge - kTail) >= kTail) return true;
            if (pair.receiver().received().size() >= tail - kFirstSeq) return true;
            tail = std::min(tail, seq);
            return false;
        });
        uint64_t releasedAt = 0;
        pair.receiver().setReadCallback([&](size_t total) {
            if (releasedAt == 0 && total >= tail - kFirstSeq) releasedAt = sim.nowMicros();
        });
        const auto data = pattern(600000);
        pair.sender().send(data.data(), data.size());
        ASSERT_TRUE(sim.runUntil([&] { return releasedAt != 0; }, sim.nowMicros() + ms(10000)));

        // The ACK of the filler: a window of more than two segments, yet no
        // room past what is in flight.
        ASSERT_TRUE(sim.runUntil([&] { return s->sndUna == tail; }, releasedAt + ms(1000)));
        const uint32_t sentUpTo = s->sndNxt;
        EXPECT_GE(s->sndWnd, 2u * 1404);
        EXPECT_LT(static_cast<int32_t>(s->sndUna + s->sndWnd - sentUpTo), static_cast<int32_t>(kSegment));

        ASSERT_TRUE(sim.runUntil([&] { return s->sndNxt != sentUpTo; }, releasedAt + ms(1000)));
        // One path's delay after the read, not a timeout's.
        EXPECT_LT(sim.nowMicros() - releasedAt, ms(25));
        ASSERT_TRUE(sim.runUntil([&] { return pair.sender().sendDone(); }, sim.nowMicros() + ms(20000)));
        EXPECT_TRUE(pair.receiver().received() == data);
        EXPECT_FALSE(pair.sender().closed());
    }
}

// The path dies while the sender is in recovery with data in flight. Early
// retransmissions go on into the silence, but they must not hold off the
// timeout series: the sender ends with the abort after its six back-offs.
TEST(BsxEngineToEngine, DeadPathEndsWithTheAbortWhateverTheEarlyRetransmissions) {
    for (bool fastRetransmit : {true, false}) {
        SCOPED_TRACE(std::string("106 ") + (fastRetransmit ? "on" : "off"));
        netsim::Simulator sim(1);
        EnginePairConfig config;
        config.toReceiver = config.toSender = delayOnly(20);
        config.fastRetransmit = fastRetransmit;
        BsxEnginePair pair(sim, config);
        ASSERT_TRUE(pair.establish());
        bool dead = false;
        bool firstDropped = false;
        bool lastWasRst = false;
        pair.sender().setOutputFilter([&](const uint8_t* d, size_t n) {
            lastWasRst = (readHeader(d).flags & brisel::bsx::kFlagRst) != 0;
            if (isData(d, n) && readHeader(d).seq == kFirstSeq && !firstDropped) {
                firstDropped = true;
                return false;
            }
            return !dead;
        });
        pair.receiver().setOutputFilter([&](const uint8_t*, size_t) { return !dead; });
        const auto data = pattern(200000);
        pair.sender().send(data.data(), data.size());
        ASSERT_TRUE(sim.runUntil([&] { return pair.sender().pcb()->recoveryState == BSX_CA_RECOVERY; },
                                 sim.nowMicros() + ms(5000)));
        dead = true;
        const uint64_t diedAt = sim.nowMicros();
        const int earlyBefore = pair.sender().pcb()->earlyRetransmissions;
        ASSERT_TRUE(sim.runUntil([&] { return pair.sender().closed(); }, diedAt + ms(120000)))
            << "still open after 120 s of silence";
        EXPECT_EQ(pair.sender().closeCode(), BSX_ERR_CLOSED);
        EXPECT_EQ(pair.sender().pcb()->state, BSX_CLOSED);
        EXPECT_TRUE(lastWasRst);
        // 200 + 400 + ... + 6400 ms of back-off after the last counted send.
        EXPECT_GE(sim.nowMicros() - diedAt, ms(12600));
        EXPECT_LT(sim.nowMicros() - diedAt, ms(14000));
        if (fastRetransmit) {
            EXPECT_GT(pair.sender().pcb()->earlyRetransmissions, earlyBefore);
        }
    }
}

}  // namespace
