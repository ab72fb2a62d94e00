#include "gamelink/measure/qos_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gamelink/measure/fake_measure_clock.h"
#include "gamelink/measure/qos_test_support.h"

namespace cg::client::game {
namespace {

using testing::FakeMeasureClock;
using testing::RecordingSinks;
using testing::streamFrame;

constexpr int64_t kOneInterval = 61 * 1000 / 16;  // frames of 61 s: one stutter interval

// Delivers frames [from, to) of stream `streamId` on a thread of its own,
// as a session's presenting thread would.
void presentOnNewThread(CGQoSMonitor* monitor, int64_t from, int64_t to, int32_t streamId = 1) {
    std::thread presenter([&] {
        for (int64_t i = from; i < to; ++i) {
            const _frame_info_t r = streamFrame(i, 0, streamId);
            monitor->onFrameInfo(&r);
        }
    });
    presenter.join();
}

void presentHere(CGQoSMonitor* monitor, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
        const _frame_info_t r = streamFrame(i);
        monitor->onFrameInfo(&r);
    }
}

// One analyse cycle, then the rest of the report cycle, waiting for what
// each produces: the analyse pass announces its event to the analytics
// sink, the report pass hands it to the reporter.
void runCycles(FakeMeasureClock* clock, RecordingSinks* sinks, size_t analytics, size_t reports) {
    ASSERT_TRUE(clock->waitUntilBlocked(2));
    clock->advanceMs(CGQoSMonitor::kDefaultAnalyzeCycleMs);
    ASSERT_TRUE(sinks->waitForAnalytics(analytics));
    ASSERT_TRUE(clock->waitUntilBlocked(2));
    clock->advanceMs(CGQoSMonitor::kDefaultReportCycleMs - CGQoSMonitor::kDefaultAnalyzeCycleMs);
    ASSERT_TRUE(sinks->waitForReports(reports));
}

TEST(QoSMonitor, TwoSessionsInOneProcessBothReport) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    {
        CGQoSMonitor first(&clock, sinks.sinks());
        first.start();
        presentHere(&first, 0, kOneInterval);  // this thread stays alive, so its id is not reused
        runCycles(&clock, &sinks, 1, 1);
        first.stop();
    }
    // The next session presents on another thread and is measured too.
    CGQoSMonitor second(&clock, sinks.sinks());
    second.start();
    presentOnNewThread(&second, 0, kOneInterval);
    runCycles(&clock, &sinks, 2, 2);
    second.stop();
    EXPECT_EQ(sinks.reported(), (std::vector<int32_t>{20305, 20305}));
    EXPECT_TRUE(sinks.errors().empty());
}

TEST(QoSMonitor, SameMonitorRestartedLearnsTheNewPresenter) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    CGQoSMonitor monitor(&clock, sinks.sinks());
    for (int session = 1; session <= 2; ++session) {
        monitor.start();
        if (session == 1)
            presentHere(&monitor, 0, kOneInterval);
        else
            presentOnNewThread(&monitor, 0, kOneInterval);
        runCycles(&clock, &sinks, session, session);
        monitor.stop();
    }
    EXPECT_TRUE(sinks.errors().empty());
}

TEST(QoSMonitor, RefusesASecondPresenterWithinASession) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    CGQoSMonitor monitor(&clock, sinks.sinks());
    monitor.start();
    presentHere(&monitor, 0, 10);          // this thread presents first ...
    presentOnNewThread(&monitor, 10, 12);  // ... so another one is refused
    monitor.onFrameInfo(nullptr);
    const auto errors = sinks.errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "8/70004/0 qos data analyze");
    EXPECT_EQ(errors[1], "8/70004/0 qos data analyze");
    EXPECT_EQ(errors[2], "8/70005/0 info is nullptr");
    monitor.stop();
}

TEST(QoSMonitor, StreamsAnalysedInIdOrderAndDroppedAtStop) {
    FakeMeasureClock clock;
    RecordingSinks sinks;
    CGQoSMonitor monitor(&clock, sinks.sinks());
    monitor.start();
    // Two streams from one presenter; stream 2 has a full interval, stream
    // 1 only a few frames. The one analyzer serves both in turn.
    std::thread presenter([&] {
        for (int64_t i = 0; i < kOneInterval; ++i) {
            const _frame_info_t r = streamFrame(i, 0, 2);
            monitor.onFrameInfo(&r);
            if (i < 5) {
                const _frame_info_t s = streamFrame(i, 0, 1);
                monitor.onFrameInfo(&s);
            }
        }
    });
    presenter.join();
    runCycles(&clock, &sinks, 1, 1);
    // Records queued after the last pass are dropped by stop, which still
    // runs one last pass first; a monitor stopped twice is fine.
    monitor.stop();
    monitor.stop();
    const _frame_info_t late = streamFrame(0);
    monitor.onFrameInfo(&late);  // stopped: dropped quietly
    EXPECT_TRUE(sinks.errors().empty());
}

TEST(QoSMonitor, NewStreamsWhileTheAnalyseThreadWalksThem) {
    // The presenter adds streams while analyse passes run; the map is
    // locked against the walk (a run under ThreadSanitizer checks it
    // strictly, here a torn walk would crash or hang).
    FakeMeasureClock clock;
    RecordingSinks sinks;
    CGQoSMonitor monitor(&clock, sinks.sinks());
    monitor.start();
    std::atomic<bool> done{false};
    std::thread presenter([&] {
        for (int32_t id = 0; id < 3000; ++id) {
            const _frame_info_t r = streamFrame(id, 0, id);
            monitor.onFrameInfo(&r);
        }
        done.store(true);
    });
    int passes = 0;
    while (!done.load() || passes < 3) {
        ASSERT_TRUE(clock.waitUntilBlocked(2));
        clock.advanceMs(CGQoSMonitor::kDefaultAnalyzeCycleMs);
        ++passes;
    }
    presenter.join();
    monitor.stop();
    EXPECT_TRUE(sinks.errors().empty());
}

}  // namespace
}  // namespace cg::client::game
