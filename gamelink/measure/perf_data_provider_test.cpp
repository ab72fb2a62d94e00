#include "gamelink/measure/perf_data_provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "gamelink/measure/fake_measure_clock.h"
#include "platform/procstat/proc_stat.h"
#include "platform/testing/temp_tree.h"

namespace cg::client::game {
namespace {

using morva::platform::FileTree;
using morva::platform::testing::TempTree;
using testing::FakeMeasureClock;

struct Cycle {
    _perf_info_t record;
    int bitrate, fps, cpu, memory, handles;
};

// Collects every cycle and lets the test wait for the n-th.
class CycleRecorder : public PerfDataListener {
public:
    void onPerfData(const _perf_info_t* record, int bitrate, int fps, int cpu, int memoryMiB,
                    int handles) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cycles.push_back({*record, bitrate, fps, cpu, memoryMiB, handles});
        m_cv.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_cycles.size() >= count; });
    }
    Cycle at(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cycles.at(i);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cycles.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Cycle> m_cycles;
};

_frame_info_t frame(int64_t index, int loss, int64_t base) {
    _frame_info_t r{};
    r.id = 3;
    r.codec = 2;
    r.decode_render_mesh = 1;
    r.index = index;
    r.loss = loss;
    r.pts_ets = base;
    r.ets_dts = base + 1;
    r.dts_sts = base + 2;
    r.rtt = 7;
    r.rts_rts0 = base + 3;
    r.rts0_dts0 = base + 4;
    r.dts0_dts1 = base + 5;
    r.dts1_pts0 = base + 6;
    r.total = 1000;
    return r;
}

class PerfDataProviderTest : public ::testing::Test {
protected:
    PerfDataProviderTest() {
        m_tree.write("proc/stat", "cpu  0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\n");
        m_tree.write("proc/9/status", "VmRSS:\t  20480 kB\n");
        m_tree.write("proc/9/fd/0", "");
        m_tree.write("proc/9/fd/1", "");
        m_tree.write("proc/9/fd/2", "");
        setProcessTicks(0);
    }
    void setProcessTicks(int64_t ticks) {
        m_tree.write("proc/9/stat", "9 (mvgame) S 1 9 9 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
                                        " 0 0 0 20 0 1 0 1 0 0\n");
    }
    // Moves the clock one cycle once the update thread waits, and waits for
    // the cycle's listener call.
    void runOneCycle(CycleRecorder* recorder) {
        const size_t before = recorder->count();
        ASSERT_TRUE(m_clock.waitUntilBlocked(1));
        m_clock.advanceMs(PerfDataProvider::kCycleMs);
        ASSERT_TRUE(recorder->waitFor(before + 1));
    }

    TempTree m_tree;
    FakeMeasureClock m_clock;
};

TEST_F(PerfDataProviderTest, CyclesAverageOverGoodFramesOnly) {
    PerfDataProvider provider(FileTree(m_tree.root()), "9", &m_clock, [] { return 0; });
    CycleRecorder recorder;
    provider.addPerfDataListener(&recorder);
    provider.addPerfDataListener(&recorder);  // once only
    provider.onAuth(-1, 0, "");
    EXPECT_FALSE(provider.running());
    provider.onAuth(0, 0, "");
    ASSERT_TRUE(provider.running());

    // Second 1: three good frames with periods 10, 20, 31 (+ offsets) and one
    // lost frame whose large periods must not move the averages.
    const _frame_info_t good1 = frame(100, 0, 10), good2 = frame(101, 0, 20), good3 = frame(102, 0, 31),
                        lost = frame(103, 2, 300);
    for (const auto* r : {&good1, &good2, &good3, &lost}) provider.onFrameInfo(r);
    provider.onFrameInfo(nullptr);
    provider.onRecv(nullptr, 1000);
    provider.onRecv(nullptr, 250);
    setProcessTicks(morva::platform::ticksPerSecond());  // one CPU second over two processors: 50%
    runOneCycle(&recorder);

    Cycle c = recorder.at(0);
    // Each period's average over the good frames, rounded: the bases sum to
    // 61 and each period adds its offset per frame.
    auto avg = [](int64_t offset) { return static_cast<int64_t>((61 + 3 * offset) / 3.0 + 0.5); };
    EXPECT_EQ(c.record.pts_ets, avg(0));  // 20.3 -> 20
    EXPECT_EQ(c.record.ets_dts, avg(1));  // 21.3 -> 21
    EXPECT_EQ(c.record.dts_sts, avg(2));
    EXPECT_EQ(c.record.rtt, 7);
    EXPECT_EQ(c.record.rts_rts0, avg(3));
    EXPECT_EQ(c.record.rts0_dts0, avg(4));
    EXPECT_EQ(c.record.dts0_dts1, avg(5));
    EXPECT_EQ(c.record.dts1_pts0, avg(6));
    // total: the seven other averages + rtt 7 halved and rounded (4).
    EXPECT_EQ(c.record.total, avg(0) + avg(1) + avg(2) + 4 + avg(3) + avg(4) + avg(5) + avg(6));
    EXPECT_EQ(c.record.id, 3);
    EXPECT_EQ(c.record.codec, 2);
    EXPECT_EQ(c.record.decode_render_mesh, 1);
    EXPECT_EQ(c.fps, 3);
    EXPECT_EQ(c.bitrate, 1250 * 8);
    EXPECT_EQ(c.memory, 20);
    EXPECT_EQ(c.handles, 3);
    EXPECT_EQ(c.cpu, 0);  // the sampler's first call
    EXPECT_EQ(recorder.count(), 1u);

    _perf_info_t published{};
    provider.getPerfData(&published);
    EXPECT_EQ(published.pts_ets, avg(0));
    EXPECT_EQ(provider.fps(), 3);
    EXPECT_EQ(provider.bitrate(), 10000);

    // Second 2: only a lost frame and some bytes: all-zero record, fps 0,
    // the bit rate still counts; CPU over the cycle's wall second.
    const _frame_info_t lost2 = frame(104, 1, 50);
    provider.onFrameInfo(&lost2);
    provider.onRecv(nullptr, 125);
    setProcessTicks(2 * morva::platform::ticksPerSecond());
    runOneCycle(&recorder);
    c = recorder.at(1);
    EXPECT_EQ(c.record.pts_ets, 0);
    EXPECT_EQ(c.record.total, 0);
    EXPECT_EQ(c.record.id, 0);
    EXPECT_EQ(c.fps, 0);
    EXPECT_EQ(c.bitrate, 1000);
    EXPECT_EQ(c.cpu, 50);

    // One good frame: its own periods.
    const _frame_info_t only = frame(105, 0, 0);
    provider.onFrameInfo(&only);
    runOneCycle(&recorder);
    c = recorder.at(2);
    EXPECT_EQ(c.record.dts0_dts1, 5);
    EXPECT_EQ(c.record.total, 0 + 1 + 2 + 4 + 3 + 4 + 5 + 6);

    provider.onClose(0, 0);
    EXPECT_FALSE(provider.running());
    provider.removePerfDataListener(&recorder);
    provider.runCycle();
    EXPECT_EQ(recorder.count(), 3u);
}

// A flood of 600 MiB in one second is 5e9 bits: more than the int the
// listeners take. The figure saturates instead of wrapping (or being
// undefined), and the next quiet second reads normally again.
TEST_F(PerfDataProviderTest, FloodBitRateSaturatesAtTheLargestInt) {
    PerfDataProvider provider(FileTree(m_tree.root()), "9", &m_clock, [] { return 0; });
    CycleRecorder recorder;
    provider.addPerfDataListener(&recorder);
    provider.onAuth(0, 0, "");
    ASSERT_TRUE(provider.running());
    for (int i = 0; i < 600; ++i) provider.onRecv(nullptr, 1 << 20);
    provider.onRecv(nullptr, -5);  // never subtracts
    runOneCycle(&recorder);
    EXPECT_EQ(recorder.at(0).bitrate, INT32_MAX);
    EXPECT_EQ(provider.bitrate(), INT32_MAX);
    provider.onRecv(nullptr, 1000);
    runOneCycle(&recorder);
    EXPECT_EQ(recorder.at(1).bitrate, 8000);
    provider.onClose(0, 0);
    provider.removePerfDataListener(&recorder);
}

TEST_F(PerfDataProviderTest, StartWhileRunningStopsTheOldThreadFirst) {
    PerfDataProvider provider(FileTree(m_tree.root()), "9", &m_clock, [] { return 0; });
    CycleRecorder recorder;
    provider.addPerfDataListener(&recorder);
    provider.startUpdate();
    ASSERT_TRUE(m_clock.waitUntilBlocked(1));
    provider.onAuth(0, 0, "");  // a second authorisation without a close between
    ASSERT_TRUE(m_clock.waitUntilBlocked(1));
    EXPECT_EQ(m_clock.blocked(), 1);  // one update thread, not two
    runOneCycle(&recorder);
    ASSERT_TRUE(m_clock.waitUntilBlocked(1));
    EXPECT_EQ(recorder.count(), 1u);  // one cycle per period
    provider.stopUpdate();
    provider.stopUpdate();  // nothing runs: no effect
    EXPECT_FALSE(provider.running());
}

TEST_F(PerfDataProviderTest, WholeMachineCpuOnlyWithAThreshold) {
    m_tree.write("proc/stat", "cpu  300 0 100 600 0\ncpu0 0 0 0 0\n");
    PerfDataProvider provider(FileTree(m_tree.root()), "9", &m_clock, [] { return 50; });
    CycleRecorder recorder;
    provider.addPerfDataListener(&recorder);
    provider.startUpdate();
    runOneCycle(&recorder);
    EXPECT_EQ(provider.wholeCpu(), 40);  // busy 400 of 1000 ticks since boot
    m_tree.write("proc/stat", "cpu  390 0 100 610 0\ncpu0 0 0 0 0\n");
    runOneCycle(&recorder);
    EXPECT_EQ(provider.wholeCpu(), 90);  // 90 of 100 ticks
    provider.stopUpdate();

    PerfDataProvider off(FileTree(m_tree.root()), "9", &m_clock, [] { return 0; });
    off.runCycle();
    EXPECT_EQ(off.wholeCpu(), 0);
}

TEST_F(PerfDataProviderTest, FedByTheFrameInfoHub) {
    PerfDataProvider provider(FileTree(m_tree.root()), "9", &m_clock, [] { return 0; });
    CycleRecorder recorder;
    provider.addPerfDataListener(&recorder);
    FrameInfoManager::instance().addListener(&provider);
    for (int i = 0; i < 4; ++i) {
        _frame_info_t* r = FrameInfoManager::newInfo();
        ASSERT_NE(r, nullptr);
        *r = frame(i, 0, 10);
        FrameInfoManager::instance().closeInfo(r);
    }
    FrameInfoManager::instance().removeListener(&provider);
    provider.runCycle();
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.at(0).fps, 4);
    EXPECT_EQ(recorder.at(0).record.pts_ets, 10);
}

TEST(CpuUsage, ProcessShareOfAllProcessors) {
    TempTree tree;
    tree.write("proc/stat", "cpu  0 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\ncpu2 0 0 0 0\ncpu3 0 0 0 0\n");
    FakeMeasureClock clock;
    CpuUsage usage(FileTree(tree.root()), "5", &clock);
    EXPECT_EQ(usage.processUsage(), 0) << "no process folder";
    const int64_t hz = morva::platform::ticksPerSecond();
    auto setTicks = [&](int64_t user, int64_t kernel) {
        tree.write("proc/5/stat", "5 (x) S 1 5 5 0 -1 0 0 0 0 0 " + std::to_string(user) + " " +
                                      std::to_string(kernel) + " 0 0 20 0 1 0 1 0 0\n");
    };
    setTicks(0, 0);
    EXPECT_EQ(usage.processUsage(), 0) << "first call";
    setTicks(2 * hz, hz);  // three CPU seconds on four processors in one second
    EXPECT_EQ(usage.processUsage(), 0) << "same wall time";
    clock.advanceMs(1000);
    EXPECT_EQ(usage.processUsage(), 75);
    clock.advanceMs(2000);
    setTicks(2 * hz, 3 * hz);  // two more CPU seconds in two seconds
    EXPECT_EQ(usage.processUsage(), 25);
}

}  // namespace
}  // namespace cg::client::game
