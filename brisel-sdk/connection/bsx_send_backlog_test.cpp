// The send backlog in front of an engine, against the passive peer over the
// simulated network, driven the way the BSX connection drives it: writes go
// through take, and waiting bytes move on after every accepted input and every
// tick. Virtual time; each run replays from its seed (printed on failure;
// NETSIM_SEED replays one).
#include "brisel-sdk/connection/bsx_send_backlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/connection/bsx/bsx.h"
#include "tests/netsim/netsim.h"
#include "tests/peers/bsx_peer/bsx_sim_pair.h"

namespace brisel {
namespace {

using bsxpeer::BsxSimPair;
using bsxpeer::SimPairConfig;

constexpr int kFrameBytes = 64 * 1024 + 16;  // a 64 KiB frame and its header
constexpr int kEngineSendMemory = 512000;

uint64_t ms(uint64_t v) { return v * 1000; }

// Frame n: its number in the first four bytes, then bytes that depend on it.
std::vector<uint8_t> frame(uint32_t n, int length = kFrameBytes) {
    std::vector<uint8_t> f(static_cast<size_t>(length));
    std::memcpy(f.data(), &n, sizeof(n));
    for (size_t i = sizeof(n); i < f.size(); ++i) f[i] = static_cast<uint8_t>(n * 31 + i * 7 + (i >> 9));
    return f;
}

netsim::PathConfig lossy(double loss) {
    netsim::PathConfig c;
    c.lossPercent = loss;
    c.delayMs = 20;
    c.jitterMs = 3;
    return c;
}

// An engine, its backlog and the passive peer; the backlog moves on wherever
// the pair would push its own bytes.
struct Fixture {
    Fixture(netsim::Simulator& sim, const SimPairConfig& config) : pair(sim, config) {
        pair.setSendSpaceHook([this] { backlog.push(pair.engine()); });
    }
    bool connect() {
        EXPECT_EQ(pair.connect(), 0);
        return pair.sim().runUntil([&] { return pair.engine()->state == BSX_ESTABLISHED; },
                                   pair.sim().nowMicros() + ms(5000));
    }
    int take(const std::vector<uint8_t>& bytes) {
        const int r = backlog.take(pair.engine(), bytes.data(), static_cast<int>(bytes.size()));
        if (r == static_cast<int>(bytes.size())) taken.insert(taken.end(), bytes.begin(), bytes.end());
        return r;
    }

    BsxSimPair pair;
    BsxSendBacklog backlog;
    std::vector<uint8_t> taken;  // every byte take accepted, in order
};

// A burst of frames far beyond the engine's send memory, then a steady 60
// per second, through loss both ways: every frame is taken and arrives whole
// and in order, the engine stays up and the backlog empties. (Before the
// backlog, the connection refused the burst's ninth frame and the session
// ended with it.)
TEST(BsxSendBacklog, BurstPastTheSendMemoryArrivesWholeAndInOrder) {
    constexpr int kBurstFrames = 30;
    constexpr int kSteadyFrames = 60;
    static_assert(kBurstFrames * kFrameBytes > 3 * kEngineSendMemory, "the burst overflows the send memory");
    static_assert(kBurstFrames * kFrameBytes < BsxSendBacklog::kRoomBytes, "and fits the backlog");
    for (const double loss : {0.0, 1.0, 5.0}) {
        for (uint64_t run = 1; run <= 3; ++run) {
            const uint64_t seed = netsim::seedFromEnvironment(run);
            SCOPED_TRACE(testing::Message() << loss << " % loss, " << netsim::describeSeed(seed));
            netsim::Simulator sim(seed);
            SimPairConfig config;
            config.toPeer = config.toEngine = lossy(loss);
            Fixture f(sim, config);
            ASSERT_TRUE(f.connect());

            int refused = 0;
            uint32_t next = 0;
            for (; next < kBurstFrames; ++next)
                if (f.take(frame(next)) != kFrameBytes) ++refused;
            EXPECT_GT(f.backlog.waitingBytes(), 2 * kEngineSendMemory);
            const uint64_t start = sim.nowMicros();
            for (int i = 1; i <= kSteadyFrames; ++i) {
                sim.scheduleAt(start + static_cast<uint64_t>(i) * 1000000 / 60, [&f, &next, &refused] {
                    if (f.take(frame(next++)) != kFrameBytes) ++refused;
                });
            }
            const size_t total = static_cast<size_t>(kBurstFrames + kSteadyFrames) * kFrameBytes;
            sim.runUntil([&] { return f.pair.peer().received().size() >= total || f.pair.engineClosed(); },
                         start + ms(60000));
            EXPECT_EQ(refused, 0);
            EXPECT_FALSE(f.pair.engineClosed()) << "update result " << f.pair.lastUpdateResult();
            ASSERT_EQ(f.pair.peer().received().size(), total);
            EXPECT_TRUE(f.pair.peer().received() == f.taken) << "bytes differ from what was taken";
            EXPECT_EQ(f.backlog.waitingBytes(), 0);
        }
    }
}

// Nothing reaches the peer for a while, so nothing is acknowledged: the
// backlog takes writes until its bound, then refuses each further write whole
// (nothing of it taken, the caller told), and once the path is back
// everything taken arrives in order and writes are taken again.
TEST(BsxSendBacklog, FullBacklogRefusesWholeWritesUntilAcknowledgementsDrainIt) {
    const uint64_t seed = netsim::seedFromEnvironment(7);
    SCOPED_TRACE(netsim::describeSeed(seed));
    netsim::Simulator sim(seed);
    SimPairConfig config;
    config.toPeer = config.toEngine = lossy(1);
    Fixture f(sim, config);
    ASSERT_TRUE(f.connect());
    bool pathDown = true;
    f.pair.setEngineOutputFilter([&](const uint8_t*, size_t) { return !pathDown; });

    constexpr int kWrite = 10000;
    int result = 0;
    uint32_t n = 0;
    while ((result = f.take(frame(n, kWrite))) == kWrite) ++n;
    EXPECT_EQ(result, kConnErrSendQueueFull);
    const int64_t waiting = f.backlog.waitingBytes();
    EXPECT_LE(waiting, BsxSendBacklog::kRoomBytes + BsxSendBacklog::kReserveBytes);
    EXPECT_GT(waiting + kWrite, BsxSendBacklog::kRoomBytes + BsxSendBacklog::kReserveBytes);
    EXPECT_EQ(f.backlog.roomBytes(), 0);
    // The engine holds what its memory takes, the backlog the rest.
    EXPECT_EQ(static_cast<int64_t>(f.taken.size()), waiting + f.pair.engine()->sndQueueBytes);
    EXPECT_LT(f.pair.engine()->sendMemory, 1300 + 186) << "the engine had room for another segment";

    // Refused again while the path is down: the engine's retransmissions
    // bring nothing back.
    sim.runForMs(1000);
    EXPECT_EQ(f.take(frame(n, kWrite)), kConnErrSendQueueFull);
    EXPECT_EQ(f.backlog.waitingBytes(), waiting);

    pathDown = false;
    ASSERT_TRUE(sim.runUntil([&] { return f.pair.peer().received().size() >= f.taken.size(); },
                             sim.nowMicros() + ms(60000)))
        << "received " << f.pair.peer().received().size() << " of " << f.taken.size();
    EXPECT_TRUE(f.pair.peer().received() == f.taken) << "bytes differ from what was taken";
    EXPECT_EQ(f.backlog.waitingBytes(), 0);
    EXPECT_EQ(f.backlog.roomBytes(), BsxSendBacklog::kRoomBytes);
    EXPECT_EQ(f.take(frame(n, kWrite)), kWrite);
    EXPECT_FALSE(f.pair.engineClosed());
}

}  // namespace
}  // namespace brisel
