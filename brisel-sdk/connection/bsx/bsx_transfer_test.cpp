// The engine against the passive peer over the simulated network: whole
// transfers under loss, reordering and duplication, and the recoveries that
// must not wait for any receive time-out. Virtual time; each run replays from
// its seed (printed on failure; NETSIM_SEED replays one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_sim_pair.h"

namespace {

using bsxpeer::BsxSimPair;
using bsxpeer::SimPairConfig;

std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
    std::vector<uint8_t> out(n);
    netsim::Random r(seed * 7919 + 1);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = r.next();
        for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return out;
}

netsim::PathConfig lossy(double loss, double reorder, double duplicate) {
    netsim::PathConfig c;
    c.lossPercent = loss;
    c.reorderPercent = reorder;
    c.duplicatePercent = duplicate;
    c.delayMs = 20;
    c.jitterMs = 5;
    c.reorderDelayMs = 15;
    return c;
}

uint64_t ms(uint64_t v) { return v * 1000; }

bool connect(BsxSimPair& pair) {
    EXPECT_EQ(pair.connect(), 0);
    return pair.sim().runUntil([&] { return pair.engine()->state == BSX_ESTABLISHED; },
                               pair.sim().nowMicros() + ms(5000));
}

TEST(BsxTransfer, EightMegabytesArriveExactlyThroughALossyNetwork) {
    constexpr size_t kBytes = 8 << 20;
    // Connections always turn duplicate and early retransmission on; the last
    // run leaves them off so that loss marking alone has to recover.
    struct Run {
        uint64_t seed;
        bool fastRetransmit;
    };
    for (const Run run : {Run{1, true}, Run{2, true}, Run{3, true}, Run{4, false}}) {
        const uint64_t seed = netsim::seedFromEnvironment(run.seed);
        SCOPED_TRACE(netsim::describeSeed(seed));
        netsim::Simulator sim(seed);
        SimPairConfig config;
        config.fastRetransmit = run.fastRetransmit;
        config.toPeer = lossy(10, 2, 1);
        config.toEngine = lossy(10, 2, 1);
        BsxSimPair pair(sim, config);
        ASSERT_TRUE(connect(pair));
        const auto data = pattern(kBytes, seed);
        pair.engineSend(data.data(), data.size());
        const bool done =
            sim.runUntil([&] { return pair.peer().deliveredBytes() >= kBytes && pair.engineSendDone(); },
                         sim.nowMicros() + ms(600000));
        ASSERT_TRUE(done) << "delivered " << pair.peer().deliveredBytes() << " by " << sim.nowMs() << " ms";
        EXPECT_FALSE(pair.engineClosed());
        EXPECT_TRUE(pair.peer().received() == data) << "stream differs";
        const bsx_pcb* e = pair.engine();
        EXPECT_GT(e->retransmissions, 0);
        EXPECT_GT(e->retransmissionsTotal, 0);
        EXPECT_GT(pair.peer().stats().duplicateSegments, 0u);
        EXPECT_EQ(e->packetsOut, 0);
        EXPECT_EQ(e->lostOut, 0);
        EXPECT_EQ(e->sendMemory, e->sendBufferSize);
        std::printf(
            "seed %llu: %u ms virtual, %u transmissions, %d retransmissions (%d with copies and early)\n",
            static_cast<unsigned long long>(seed), sim.nowMs(), e->dataTransmissions, e->retransmissions,
            e->retransmissionsTotal);
        if (testing::Test::HasFailure()) return;
    }
}

// After a long idle spell, a burst whose tail is lost is finished by the
// retransmission timer within a few timeouts.
TEST(BsxTransfer, IdleThenSendWithALostTailCompletesByTimeout) {
    const uint64_t seed = netsim::seedFromEnvironment(21);
    SCOPED_TRACE(netsim::describeSeed(seed));
    netsim::Simulator sim(seed);
    SimPairConfig config;
    config.toPeer = lossy(0, 0, 0);
    config.toEngine = lossy(0, 0, 0);
    BsxSimPair pair(sim, config);
    ASSERT_TRUE(connect(pair));
    const auto first = pattern(20000, 1);
    pair.engineSend(first.data(), first.size());
    ASSERT_TRUE(sim.runUntil([&] { return pair.engineSendDone(); }, sim.nowMicros() + ms(5000)));
    sim.runForMs(30000);  // idle

    // The last two segments of the next burst are lost on their first flight.
    const auto second = pattern(13000, 2);
    const uint32_t tailStart = pair.engine()->writeSeq + 13000 - 2 * 1300;
    std::vector<uint32_t> dropped;
    pair.setEngineOutputFilter([&](const uint8_t* d, size_t n) {
        const brisel::bsx::SegmentHeader h = brisel::bsx::readHeader(d);
        if (n > h.headerLength && static_cast<int32_t>(h.seq - tailStart) >= 0 &&
            std::count(dropped.begin(), dropped.end(), h.seq) == 0) {
            dropped.push_back(h.seq);
            return false;
        }
        return true;
    });
    const uint64_t sendAt = sim.nowMicros();
    pair.engineSend(second.data(), second.size());
    ASSERT_TRUE(sim.runUntil([&] { return pair.engineSendDone(); }, sendAt + ms(60000)));
    EXPECT_EQ(dropped.size(), 2u);
    EXPECT_LT(sim.nowMicros() - sendAt, ms(1500))
        << "the lost tail waited for something other than the timer";
    std::vector<uint8_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_TRUE(pair.peer().received() == all);
}

// The peer's reader stalls until its window is closed, then drains. The peer,
// like the engine's own receiving side before the mend, never announces the
// reopened window by itself: the engine's probe finds it.
TEST(BsxTransfer, StalledPeerReaderThenDrainingCompletesWithoutWaiting) {
    for (uint64_t fixed : {31u, 32u}) {
        const uint64_t seed = netsim::seedFromEnvironment(fixed);
        SCOPED_TRACE(netsim::describeSeed(seed));
        netsim::Simulator sim(seed);
        SimPairConfig config;
        config.toPeer = lossy(10, 2, 1);
        config.toEngine = lossy(10, 2, 1);
        config.peer.autoRead = false;
        BsxSimPair pair(sim, config);
        ASSERT_TRUE(connect(pair));
        const auto data = pattern(1 << 20, seed);
        pair.engineSend(data.data(), data.size());
        sim.runForMs(20000);  // the reader stalls; the window closes
        ASSERT_GE(pair.peer().unreadBytes(), 290000u);
        EXPECT_FALSE(pair.engineClosed());
        EXPECT_EQ(pair.engine()->state, BSX_ESTABLISHED);

        const uint64_t drainAt = sim.nowMicros();
        pair.peer().read(pair.peer().unreadBytes(), sim.nowMs());
        pair.peer().setAutoRead(true);
        ASSERT_TRUE(
            sim.runUntil([&] { return pair.peer().received().size() >= data.size(); }, drainAt + ms(120000)));
        EXPECT_LT(sim.nowMicros() - drainAt, ms(10000));
        EXPECT_TRUE(pair.peer().received() == data);
        EXPECT_FALSE(pair.engineClosed());
    }
}

// The engine's reader stalls while the peer sends; once it drains, its
// window update restarts the peer, which has no probe of its own.
TEST(BsxTransfer, StalledEngineReaderAnnouncesItsReopenedWindow) {
    const uint64_t seed = netsim::seedFromEnvironment(41);
    SCOPED_TRACE(netsim::describeSeed(seed));
    netsim::Simulator sim(seed);
    SimPairConfig config;
    config.toPeer = lossy(0, 0, 0);
    config.toEngine = lossy(0, 0, 0);
    config.engineReads = false;
    BsxSimPair pair(sim, config);
    ASSERT_TRUE(connect(pair));
    sim.runUntil([&] { return pair.peer().established(); }, sim.nowMicros() + ms(1000));
    const auto data = pattern(1 << 20, seed);
    pair.peer().send(data.data(), data.size(), sim.nowMs());
    sim.runForMs(20000);
    EXPECT_LT(pair.peer().engineWindow(), 2u * 1404);
    const uint64_t drainAt = sim.nowMicros();
    pair.setEngineReading(true);
    ASSERT_TRUE(
        sim.runUntil([&] { return pair.engineReceived().size() >= data.size(); }, drainAt + ms(120000)));
    EXPECT_LT(sim.nowMicros() - drainAt, ms(5000));
    EXPECT_TRUE(pair.engineReceived() == data);
}

}  // namespace
