/*
 * Checks the simulator by sending numbered datagrams through it and comparing what arrives, and
 * when, with the configured impairments. The shared helper run() builds a fresh simulator for each
 * call, so runs differ only by their arguments; the last test drives a simulator directly to check
 * event order and the clock. Seeds are fixed, so the tolerances on random shares give the same
 * verdict on every run.
 */
#include "tests/netsim/netsim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace netsim {
namespace {

struct Arrival {
    // The datagram's place in the sending order, from 0, read back from its first four bytes.
    uint32_t id;
    uint64_t at;
};

// Sends `count` numbered 100-byte datagrams, one per millisecond, and records
// what arrives when.
std::vector<Arrival> run(uint64_t seed, const PathConfig& config, uint32_t count,
                         PathStats* stats = nullptr) {
    Simulator sim(seed);
    std::vector<Arrival> arrivals;
    // Holds arrivals and sim by reference, which works because events run only inside runUntil()
    // below, while both are alive.
    const int path = sim.addPath(config, [&](const uint8_t* d, size_t n) {
        uint32_t id;
        std::memcpy(&id, d, sizeof(id));
        arrivals.push_back({id, sim.nowMicros()});
    });
    for (uint32_t i = 0; i < count; ++i) {
        // i is captured by value: the loop has ended by the time the task runs.
        sim.scheduleAt(uint64_t{i} * 1000, [&sim, path, i]() {
            uint8_t buf[100] = {};
            std::memcpy(buf, &i, sizeof(i));
            sim.send(path, buf, sizeof(buf));
        });
    }
    // Leaves 10 virtual seconds after the sending period for delayed datagrams to land; one due
    // later than that would not be recorded.
    sim.runUntil(uint64_t{count} * 1000 + 10000000);
    if (stats) *stats = sim.stats(path);
    return arrivals;
}

TEST(Netsim, SameSeedSameRunOtherSeedOtherRun) {
    PathConfig c;
    c.lossPercent = 10;
    c.reorderPercent = 5;
    c.duplicatePercent = 2;
    c.delayMs = 20;
    c.jitterMs = 15;
    const auto a = run(7, c, 2000);
    const auto b = run(7, c, 2000);
    const auto other = run(8, c, 2000);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].at, b[i].at);
    }
    bool differs = a.size() != other.size();
    // Skipped when the sizes already differ, so other is never read past its end.
    for (size_t i = 0; !differs && i < a.size(); ++i)
        differs = a[i].id != other[i].id || a[i].at != other[i].at;
    EXPECT_TRUE(differs);
}

TEST(Netsim, ImpairmentsHaveTheirConfiguredShares) {
    struct Case {
        const char* name;
        PathConfig config;
        double lossShare;  // expected dropped / sent
        double reorderShare;
        double duplicateShare;
        double meanBurst;  // expected mean run of consecutive drops, 0 = not checked
    };
    std::vector<Case> cases(4);
    cases[0] = {"clean", PathConfig{}, 0, 0, 0, 0};
    cases[1].name = "independent loss";
    cases[1].config.lossPercent = 10;
    cases[1].lossShare = 0.10;
    cases[1].meanBurst = 1.11;  // 1 / (1 - p) for independent drops
    cases[2].name = "burst loss";
    cases[2].config.lossPercent = 5;
    cases[2].config.meanBurstLength = 4;
    cases[2].lossShare = 0.05;
    cases[2].meanBurst = 4;
    cases[3].name = "reorder and duplicate";
    cases[3].config.reorderPercent = 2;
    cases[3].config.duplicatePercent = 1;
    cases[3].config.delayMs = 5;
    cases[3].reorderShare = 0.02;
    cases[3].duplicateShare = 0.01;
    constexpr uint32_t kCount = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathStats s;
        const auto arrivals = run(11, c.config, kCount, &s);
        EXPECT_EQ(s.sent, kCount);
        // The allowance grows with the share: 10% loss may be off by 0.025, a clean path by 0.01.
        EXPECT_NEAR(static_cast<double>(s.dropped) / kCount, c.lossShare, 0.01 + c.lossShare * 0.15);
        EXPECT_NEAR(static_cast<double>(s.reordered) / kCount, c.reorderShare, 0.005);
        EXPECT_NEAR(static_cast<double>(s.duplicated) / kCount, c.duplicateShare, 0.004);
        EXPECT_EQ(s.delivered, arrivals.size());
        // Holds only when all surviving copies have landed. Queue drops are absent from the sum
        // because no case sets a capacity.
        EXPECT_EQ(s.delivered, s.sent - s.dropped + s.duplicated);
        if (c.meanBurst > 0) {
            // Runs of consecutive missing ids.
            std::vector<bool> got(kCount, false);
            for (const Arrival& a : arrivals) got[a.id] = true;
            uint64_t runs = 0, missing = 0;
            for (uint32_t i = 0; i < kCount; ++i) {
                if (got[i]) continue;
                ++missing;
                // Counts a run at its first missing id: with ids 1, 2 and 4 missing there are 2
                // runs and 3 missing, a mean of 1.5.
                if (i == 0 || got[i - 1]) ++runs;
            }
            ASSERT_GT(runs, 0u);
            EXPECT_NEAR(static_cast<double>(missing) / runs, c.meanBurst, c.meanBurst * 0.2);
        }
        size_t outOfOrder = 0;
        // Strictly less, so a copy right behind its original does not count as out of order.
        for (size_t i = 1; i < arrivals.size(); ++i) outOfOrder += arrivals[i].id < arrivals[i - 1].id;
        if (c.reorderShare == 0 && c.duplicateShare == 0) {
            EXPECT_EQ(outOfOrder, 0u);
        }
        if (c.reorderShare > 0) {
            EXPECT_GT(outOfOrder, 0u);
        }
    }
}

TEST(Netsim, DelayAndJitterKeepOrderWithinBounds) {
    PathConfig c;
    c.delayMs = 30;
    c.jitterMs = 32;
    const auto arrivals = run(3, c, 5000);
    ASSERT_EQ(arrivals.size(), 5000u);
    uint64_t maxDelay = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].id, i);
        const uint64_t sentAt = uint64_t{arrivals[i].id} * 1000;
        const uint64_t delay = arrivals[i].at - sentAt;
        EXPECT_GE(delay, 30000u);
        maxDelay = std::max(maxDelay, delay);
    }
    // Order is kept, so a datagram may wait behind a slower one, but never
    // longer than the largest delay drawn.
    EXPECT_LE(maxDelay, 62000u);
}

TEST(Netsim, CapacitySerialisesAndTheQueueDrops) {
    PathConfig c;
    c.bytesPerSecond = 50000;  // one 100-byte datagram every 2 ms
    c.queueBytes = 1000;
    PathStats s;
    const auto arrivals = run(5, c, 1000, &s);  // offered at 100 kB/s: half must go
    // In the one second of sending, the link carries about 500 of the 1000 datagrams and the queue
    // holds about 10 more, so some 490 are dropped.
    EXPECT_GT(s.queueDropped, 400u);
    EXPECT_LT(s.queueDropped, 600u);
    for (size_t i = 1; i < arrivals.size(); ++i) EXPECT_GE(arrivals[i].at - arrivals[i - 1].at, 2000u);
}

TEST(Netsim, TasksRunInTimeThenSchedulingOrder) {
    Simulator sim(1);
    std::vector<int> order;
    sim.scheduleAt(2000, [&] { order.push_back(3); });
    sim.scheduleAt(1000, [&] { order.push_back(1); });
    sim.scheduleAt(1000, [&] { order.push_back(2); });
    // Stops at the second event, leaving the clock at 1000 rather than at the 5000 deadline. The
    // following 10 ms then end at 11000, past the event at 2000.
    sim.runUntil([&] { return order.size() == 2; }, 5000);
    EXPECT_EQ(sim.nowMicros(), 1000u);
    sim.runForMs(10);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sim.nowMs(), 11u);
    EXPECT_NE(describeSeed(42).find("NETSIM_SEED=42"), std::string::npos);
}

}  // namespace
}  // namespace netsim
