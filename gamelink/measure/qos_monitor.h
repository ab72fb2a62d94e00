#pragma once

// The QoS monitor of one game session. The frame-info fan-out hands it
// every closed frame record; it copies each into a queue of its stream on
// the caller's thread, an analyse thread drains the queues every analyse
// cycle through the analyzers (the stutter analysis), and a report thread
// hands the events they return to the system event reporter every report
// cycle.
//
// Producer rule: the queues take one producer thread. The first record
// after each start fixes that thread for the session; records from any
// other thread are refused (error 70004) until the next start, so a later
// session presenting on another thread is measured again.
//
// Lifecycle: fill `identity` and the cycles, start(); stop() joins both
// threads, drops the stream queues (records still queued are lost) and the
// analyzers; events still in the report queue wait for the next start's
// report passes. Records arriving while stopped are dropped. Destruction
// stops first.
//
// Threads: onFrameInfo on the presenting thread; start and stop on the
// session's thread, never on a monitor thread. The stream map is guarded
// by a mutex that the producer holds while it pushes and the analyse thread
// while it looks up the queues; the queues themselves are
// single-producer/single-consumer.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brisel-sdk/common/safe_queue.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/measure/measure_clock.h"
#include "gamelink/measure/qos_analyzer.h"
#include "gamelink/measure/qos_sinks.h"

namespace cg::client::game {

class CGQoSMonitor : public FrameInfoManagerListener {
public:
    static constexpr int32_t kDefaultAnalyzeCycleMs = 1000;
    static constexpr int32_t kDefaultReportCycleMs = 20000;

    // The clock is not owned and outlives the monitor.
    explicit CGQoSMonitor(IMeasureClock* clock = systemMeasureClock(), QoSSinks sinks = defaultQoSSinks());
    ~CGQoSMonitor() override;
    CGQoSMonitor(const CGQoSMonitor&) = delete;
    CGQoSMonitor& operator=(const CGQoSMonitor&) = delete;

    void start();
    void stop();
    void onFrameInfo(const _frame_info_t* record) override;

    QoSIdentity identity;
    int32_t analyzeCycleMs = kDefaultAnalyzeCycleMs;
    int32_t reportCycleMs = kDefaultReportCycleMs;

private:
    using RecordQueue = SQueue::SafeQueue<std::shared_ptr<_frame_info_t>>;
    void analyzeThread(IMeasureWaiter* waiter);
    void reportThread(IMeasureWaiter* waiter);
    void analyzePass();
    void reportPass();

    IMeasureClock* m_clock;
    QoSSinks m_sinks;
    std::atomic<bool> m_stop{true};
    std::unique_ptr<IMeasureWaiter> m_analyzeWaiter, m_reportWaiter;
    std::thread m_analyzeThread, m_reportThread;

    std::mutex m_streamsMutex;
    std::map<int32_t, std::unique_ptr<RecordQueue>> m_streams;  // guarded by m_streamsMutex
    std::thread::id m_producer;  // guarded by m_streamsMutex; none until the first record
    bool m_accepting = false;    // guarded by m_streamsMutex

    std::vector<std::unique_ptr<CGQoSAnalyzer>> m_analyzers;  // analyse thread while running
    SQueue::SafeQueue<std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent>> m_reports;
};

}  // namespace cg::client::game
