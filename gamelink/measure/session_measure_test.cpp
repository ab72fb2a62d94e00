/*
 * Drives SessionMeasure with a fake clock, fake storage and recording sinks, so cycles of many
 * seconds pass without real waiting. Tests that depend on a background thread first wait until it
 * is blocked on the clock and then move the time. The frame-info hub is the real process-wide one
 * and is shared by the tests; close, which the destructor also calls, keeps listeners from
 * carrying over into the next test.
 */
#include "gamelink/measure/session_measure.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "gamelink/measure/fake_global_config.h"
#include "gamelink/measure/fake_measure_clock.h"
#include "gamelink/measure/fake_storage.h"
#include "gamelink/measure/qos_test_support.h"

namespace cg::client::game {
namespace {

using testing::FakeGlobalConfig;
using testing::FakeMeasureClock;
using testing::FakeStorage;
using testing::RecordingSinks;
using testing::streamFrame;

const std::string kDevice = "3f0000000000000000000000000000aa";

SessionMeasureOpen openArgs() {
    SessionMeasureOpen a;
    a.deviceId = kDevice;
    a.gameId = "g1";
    a.threadId = "t-1";
    a.width = 1920;
    a.height = 1080;
    a.fps = 60;
    a.launchMode = 1;
    return a;
}

// Closes frames through the process-wide hub, as the session does.
void closeFrames(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        _frame_info_t* r = FrameInfoManager::newInfo();
        // A failed ASSERT leaves only this helper, which therefore must return void; the calling
        // test goes on.
        ASSERT_NE(r, nullptr);
        *r = streamFrame(i);
        FrameInfoManager::instance().closeInfo(r);
    }
}

TEST(SessionMeasure, QoSReportsInEverySessionOfTheProcess) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    FakeStorage storage;
    // No cloud configuration and no performance provider: the monitor is the one listener that
    // open registers.
    SessionMeasure measure(&storage, nullptr, nullptr, &clock, sinks.sinks());
    for (int session = 1; session <= 2; ++session) {
        measure.open(openArgs());
        // The first session presents on this thread, the second on another.
        if (session == 1) {
            // 61 * 1000 / 16 is 3812 frames, about 61 seconds of stream at 16 ms a frame.
            closeFrames(61 * 1000 / 16);
        } else {
            std::thread presenter([] { closeFrames(61 * 1000 / 16); });
            // Joined before the clock moves, so the whole batch of frames is closed when the
            // analysis cycle runs out.
            presenter.join();
        }
        // Both monitor threads must be waiting before the advance, so that it falls into waits
        // already begun.
        ASSERT_TRUE(clock.waitUntilBlocked(2));
        clock.advanceMs(CGQoSMonitor::kDefaultAnalyzeCycleMs);
        // The sinks live through both sessions and their counts add up, so the second session must
        // bring the total to 2.
        ASSERT_TRUE(sinks.waitForAnalytics(session)) << "session " << session;
        ASSERT_TRUE(clock.waitUntilBlocked(2));
        clock.advanceMs(CGQoSMonitor::kDefaultReportCycleMs);
        ASSERT_TRUE(sinks.waitForReports(session)) << "session " << session;
        measure.close();
        EXPECT_EQ(FrameInfoManager::instance().listenerCount(), 0u);
    }
    EXPECT_TRUE(sinks.errors().empty());
}

TEST(SessionMeasure, NetworkFiguresAndLaunchBitRate) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    FakeStorage storage(std::map<std::string, std::string>{{"QoS:AnalyzeCycle", "0"}});
    SessionMeasure measure(&storage, nullptr, nullptr, &clock, sinks.sinks());
    measure.setNetTestResult(50000000, 10000000, -1);
    // The game's list before any pull is the built-in one (4K first).
    const NetworkSettings s = measure.open(openArgs());
    // The measured figures do not pass through unchanged: 50000000 comes back as 32000000,
    // 10000000 as 8000000, and a latency of -1 as 3.
    EXPECT_EQ(s.effective.download, 32000000);
    EXPECT_EQ(s.effective.upload, 8000000);
    EXPECT_EQ(s.effective.latency, 3);
    EXPECT_EQ(s.launchParam, 30000000);  // the 1080p limit
    // A stored cycle of 0 is raised to 16, while the report cycle, which the storage does not
    // hold, keeps its default.
    EXPECT_EQ(measure.qosMonitor().analyzeCycleMs, 16);
    EXPECT_EQ(measure.qosMonitor().reportCycleMs, CGQoSMonitor::kDefaultReportCycleMs);
    measure.close();
}

TEST(SessionMeasure, CloseStopsThePerformanceUpdates) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    FakeStorage storage;
    // Declared before measure and so destroyed after it: measure's destructor calls close, which
    // uses this pointer once more.
    PerfDataProvider perf(morva::platform::FileTree("/"), "self", &clock, [] { return 0; });
    SessionMeasure measure(&storage, nullptr, &perf, &clock, sinks.sinks());
    measure.open(openArgs());
    measure.open(openArgs());                                     // again without a close: still one each
    EXPECT_EQ(FrameInfoManager::instance().listenerCount(), 2u);  // the provider and the monitor
    // Starts the provider's update thread, which close has to end.
    perf.onAuth(0, 0, "");
    ASSERT_TRUE(perf.running());
    // The session shuts its transport down without a close notice.
    measure.close();
    EXPECT_FALSE(perf.running());
    EXPECT_EQ(FrameInfoManager::instance().listenerCount(), 0u);
}

TEST(SessionMeasure, AdaptiveProposalOnlyWhenItChanges) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    FakeStorage storage;
    auto global = std::make_shared<FakeGlobalConfig>();
    global->adaptFpsRate = 100;
    SessionMeasure measure(&storage, global, nullptr, &clock, sinks.sinks());
    // The null record is not touched, because without a controller the call returns first.
    EXPECT_EQ(measure.checkAdaptFrameRate(nullptr), 0) << "not open";
    measure.open(openArgs());
    measure.setDecodeDuration(1);
    // The first 30 differs from the 0 that open stored. The six zeros after it mean the proposal
    // stayed the same, then it climbs over 40 and 55 to 60, and the last two zeros are repeats of
    // 60.
    const int expected[] = {30, 0, 0, 0, 0, 0, 0, 40, 55, 60, 0, 0};
    for (size_t i = 0; i < std::size(expected); ++i) {
        _frame_info_t r{};
        r.arrival_interval = 16;
        EXPECT_EQ(measure.checkAdaptFrameRate(&r), expected[i]) << "frame " << i + 1;
    }
    measure.close();
}

// Supplies two blanks 16667 us apart, which the analyser classifies as 60. The 5 us before the
// first blank are not measured. A third wait would fail and reset the latest blank to 0, but the
// analyser pauses for a second of fake time before asking again.
class TwoBlanks final : public morva::platform::IVBlankSource {
public:
    explicit TwoBlanks(FakeMeasureClock* clock) : m_clock(clock) {}
    const char* kind() const override { return "scripted"; }
    bool init() override { return true; }
    bool waitForVBlank() override {
        if (m_gaps.empty()) return false;
        m_clock->advanceUs(m_gaps.front());
        m_gaps.pop_front();
        return true;
    }

private:
    FakeMeasureClock* m_clock;
    std::deque<int64_t> m_gaps{5, 16667};
};

TEST(SessionMeasure, RefreshIntervalFlagOfDecodedFrames) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    FakeStorage storage;
    auto global = std::make_shared<FakeGlobalConfig>();
    global->validFpsRate = 100;
    SessionMeasure measure(&storage, global, nullptr, &clock, sinks.sinks());
    measure.open(openArgs());
    // This early return leaves the remembered slot at -1, so the first measured frame below still
    // counts as a new interval.
    EXPECT_EQ(measure.refreshIntervalFlag(), 0) << "no analyser yet";
    ASSERT_TRUE(measure.initValidFps(kDevice, 7, std::make_unique<TwoBlanks>(&clock)));
    // The analyser's rate starts at 60, so the rate check alone would not show that a measurement
    // took place; the third blocked wait does.
    ASSERT_TRUE(clock.waitUntilBlocked(3));  // the analyser measured (60) and waits; the QoS threads wait
    ASSERT_EQ(measure.validFps()->validFrameRate(), 60);
    // The frames land 20000, 25000, 35000 and 36000 us after the blank. With 1000000 / 60 = 16666
    // us an interval, these are slots 1, 1, 2 and 2, hence the flags 1, 0, 1, 0. The 36 ms in
    // total stay below the analyser's one-second pause, so the blank does not change meanwhile.
    const struct {
        int64_t advanceUs;  // since the previous frame (the first: since the blank)
        uint8_t flag;
    } frames[] = {{20000, 1}, {5000, 0}, {10000, 1}, {1000, 0}};
    for (const auto& f : frames) {
        clock.advanceUs(f.advanceUs);
        EXPECT_EQ(measure.refreshIntervalFlag(), f.flag) << f.advanceUs;
    }
    measure.close();

    auto off = std::make_shared<FakeGlobalConfig>();  // rate 0: not selected
    SessionMeasure unselected(&storage, off, nullptr, &clock, sinks.sinks());
    // Works without open, and no source is needed: an analyser that is not enabled returns before
    // the system's vblank would be opened.
    ASSERT_TRUE(unselected.initValidFps(kDevice, 7));
    EXPECT_FALSE(unselected.validFps()->enabled());
    EXPECT_EQ(unselected.refreshIntervalFlag(), 0);
}

}  // namespace
}  // namespace cg::client::game
