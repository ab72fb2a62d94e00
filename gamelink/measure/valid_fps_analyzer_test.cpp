#include "gamelink/measure/valid_fps_analyzer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "gamelink/measure/fake_global_config.h"
#include "gamelink/measure/fake_measure_clock.h"

namespace cg::client::game {
namespace {

using testing::FakeMeasureClock;

// A vblank source whose blanks come at the gaps (us) the test queues: each
// wait moves the fake clock by the next gap; with the queue empty it fails.
class ScriptedVBlank final : public morva::platform::IVBlankSource {
public:
    ScriptedVBlank(FakeMeasureClock* clock, std::deque<int64_t> gaps, bool initOk = true)
        : m_clock(clock), m_gaps(std::move(gaps)), m_initOk(initOk) {}
    const char* kind() const override { return "scripted"; }
    bool init() override { return m_initOk; }
    bool waitForVBlank() override {
        if (m_gaps.empty()) return false;
        m_clock->advanceUs(m_gaps.front());
        m_gaps.pop_front();
        return true;
    }

private:
    FakeMeasureClock* m_clock;
    std::deque<int64_t> m_gaps;
    bool m_initOk;
};

bool waitUntil(const std::function<bool()>& done) {
    // Generous bound; the measuring thread needs only a few steps.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

TEST(ValidFps, IntervalClasses) {
    const struct {
        int64_t us;
        int fps;
    } cases[] = {{16667, 60}, {33333, 30}, {8333, -1},  {10000, -1}, {10001, 60}, {19999, 60},
                 {20000, -1}, {30000, -1}, {30001, 30}, {39999, 30}, {40000, -1}};
    for (const auto& c : cases) EXPECT_EQ(ValidFpsAnalyzer::classify(c.us), c.fps) << c.us;
}

TEST(ValidFps, MeasuresOncePerSecondUntilTheSourceFails) {
    FakeMeasureClock clock;
    ValidFpsAnalyzer analyzer(0, &clock);
    EXPECT_FALSE(analyzer.launch()) << "not enabled";
    analyzer.setEnabled(true);
    EXPECT_FALSE(analyzer.launch()) << "no source";
    // First round: blanks 33333 us apart -> 30; after the one-second wait a
    // new round at 16667 us -> 60; then the source fails.
    analyzer.setRasterStatus(
        std::make_unique<ScriptedVBlank>(&clock, std::deque<int64_t>{5, 33333, 900000, 16667}));
    ASSERT_TRUE(analyzer.launch());
    ASSERT_TRUE(clock.waitUntilBlocked(1));  // the one-second wait after the first round
    EXPECT_EQ(analyzer.validFrameRate(), 30);
    EXPECT_NE(analyzer.latestVBlankUs(), 0);
    clock.advanceMs(ValidFpsAnalyzer::kMeasureEveryMs);
    ASSERT_TRUE(waitUntil([&] { return analyzer.validFrameRate() == 60; }));  // second round
    ASSERT_TRUE(clock.waitUntilBlocked(1));
    clock.advanceMs(ValidFpsAnalyzer::kMeasureEveryMs);
    ASSERT_TRUE(waitUntil([&] { return analyzer.measuringEnded(); }));
    EXPECT_EQ(analyzer.latestVBlankUs(), 0);
    EXPECT_EQ(analyzer.validFrameRate(), 60);  // keeps its last class
    analyzer.stop();
}

TEST(ValidFps, UnsupportedSourceEndsQuietlyAndStopWakesTheWait) {
    FakeMeasureClock clock;
    ValidFpsAnalyzer unsupported(0, &clock);
    unsupported.setEnabled(true);
    unsupported.setRasterStatus(morva::platform::makeUnsupportedVBlank());
    ASSERT_TRUE(unsupported.launch());
    ASSERT_TRUE(waitUntil([&] { return unsupported.measuringEnded(); }));
    EXPECT_EQ(unsupported.latestVBlankUs(), 0);
    EXPECT_EQ(unsupported.validFrameRate(), 60);

    ValidFpsAnalyzer waiting(0, &clock);
    waiting.setEnabled(true);
    waiting.setRasterStatus(std::make_unique<ScriptedVBlank>(&clock, std::deque<int64_t>{5, 16667, 16667}));
    ASSERT_TRUE(waiting.launch());
    ASSERT_TRUE(clock.waitUntilBlocked(1));
    waiting.stop();  // returns without the clock moving
    EXPECT_EQ(clock.blocked(), 0);
}

TEST(ValidFps, CloudSwitch) {
    testing::FakeGlobalConfig global;
    global.validFpsRate = 50;
    EXPECT_TRUE(ValidFpsAnalyzer::get_valid_cloud_switch(&global, "7abc"));
    EXPECT_FALSE(ValidFpsAnalyzer::get_valid_cloud_switch(&global, "8abc"));
    EXPECT_FALSE(ValidFpsAnalyzer::get_valid_cloud_switch(nullptr, "0abc"));
}

}  // namespace
}  // namespace cg::client::game
