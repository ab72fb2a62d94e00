/*
 * Moves frame records through two hand-offs: onFrameInfo copies them into a queue per stream id,
 * analyzePass runs each queue through the analyzers, and reportPass gives the resulting events to
 * the report sink. The mutex covers the stream map, the producer id and the accepting flag, but
 * not the analysis itself. start builds the analyzers before it launches the threads, and stop
 * joins the threads before it clears what they use. The frame test and the stream description
 * shared by analyzers are defined here too.
 */
#include "gamelink/measure/qos_monitor.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/measure/qos_stutter_analyze.h"
#include "gamelink/report/report_log.h"

namespace cg::client::game {

// A null record leaves the previous stream description in place.
void CGQoSAnalyzer::init(const _frame_info_t* r) {
    if (!r) return;
    m_stream = QoSStreamDescription{r->id,    r->codec, r->width, r->height, r->fps,  r->rc,
                                    r->param, r->index, r->len,   r->loss,   r->slice};
}

// The limits are exclusive: a total of 200 ms still passes as smooth and 201 does not. A null
// record gives false.
bool isUnsmoothFrame(const _frame_info_t* r) {
    return r && (r->loss != 0 || r->total > 200 || r->ets_dts > 41 || r->dts0_dts1 > 33);
}

CGQoSMonitor::CGQoSMonitor(IMeasureClock* clock, QoSSinks sinks)
    : m_clock(clock), m_sinks(std::move(sinks)) {}

// The threads must be joined before the members go, since destroying a joinable std::thread ends
// the process.
CGQoSMonitor::~CGQoSMonitor() { stop(); }

void CGQoSMonitor::start() {
    // Assigning to a std::thread that is still joinable would terminate the process, so a running
    // session is ended first.
    stop();
    m_stop.store(false);
    m_analyzers.clear();
    m_analyzers.push_back(std::make_unique<CGQoSStutterAnalyze>(m_sinks));
    // Each analyzer gets its own copy, so a change to the monitor's identity after this point
    // shows only after the next start.
    for (auto& a : m_analyzers) a->identity = identity;
    {
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        m_producer = std::thread::id();  // this session's presenting thread is learnt anew
        m_accepting = true;
    }
    m_analyzeWaiter = m_clock->newWaiter();
    m_reportWaiter = m_clock->newWaiter();
    m_analyzeThread = std::thread(&CGQoSMonitor::analyzeThread, this, m_analyzeWaiter.get());
    m_reportThread = std::thread(&CGQoSMonitor::reportThread, this, m_reportWaiter.get());
}

void CGQoSMonitor::stop() {
    // The flag is set before the wake-ups so that a woken loop sees it, leaves and makes its final
    // pass.
    m_stop.store(true);
    if (m_analyzeWaiter) m_analyzeWaiter->wake();
    if (m_reportWaiter) m_reportWaiter->wake();
    if (m_analyzeThread.joinable()) m_analyzeThread.join();
    if (m_reportThread.joinable()) m_reportThread.join();
    {
        // Taken only after the joins: the analyse thread needs this mutex for its last pass, so
        // holding it while joining could deadlock.
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        m_accepting = false;
        m_streams.clear();
    }
    m_analyzers.clear();
}

void CGQoSMonitor::onFrameInfo(const _frame_info_t* record) {
    if (!record) {
        if (m_sinks.error) m_sinks.error(kModuleQos, kQosNoRecord, 0, "info is nullptr");
        return;
    }
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    if (!m_accepting) return;
    if (m_producer == std::thread::id()) {
        m_producer = std::this_thread::get_id();
    } else if (m_producer != std::this_thread::get_id()) {
        // The sink runs with the mutex held, so it must not call onFrameInfo, start or stop of
        // this monitor.
        if (m_sinks.error) m_sinks.error(kModuleQos, kQosAnalyzeOtherThread, 0, "qos data analyze");
        return;
    }
    // The queue owns a copy, so the caller may reuse its record as soon as this returns.
    auto copy = std::make_shared<_frame_info_t>(*record);
    auto it = m_streams.find(record->id);
    if (it == m_streams.end()) {
        auto queue = std::make_unique<RecordQueue>();
        queue->push(std::move(copy));
        m_streams.emplace(record->id, std::move(queue));
    } else if (!it->second) {
        if (m_sinks.error) m_sinks.error(kModuleQos, kQosNoRecord, 0, "QoS raw data map find iter");
    } else {
        it->second->push(std::move(copy));
    }
}

void CGQoSMonitor::analyzeThread(IMeasureWaiter* waiter) {
    GAMELINK_LOG(REPORT_LOG_INFO, "CGQoSMonitor::analyzeThread", "analyze thread in");
    while (!m_stop.load()) {
        waiter->waitFor(analyzeCycleMs);
        analyzePass();
    }
    // Picks up records queued since the last pass in the loop.
    analyzePass();
    GAMELINK_LOG(REPORT_LOG_INFO, "CGQoSMonitor::analyzeThread", "analyze thread out");
}

void CGQoSMonitor::analyzePass() {
    // The queues live until stop, which joins this thread first, so the
    // pointers stay valid after the lock is released.
    std::vector<RecordQueue*> queues;
    {
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        for (auto& [id, queue] : m_streams)
            if (queue) queues.push_back(queue.get());
    }
    for (RecordQueue* queue : queues) {
        // Only peeks: the oldest record describes the stream to the analyzers and is then popped
        // and analysed like the others.
        std::shared_ptr<_frame_info_t> oldest = queue->front();
        if (!oldest) continue;
        for (auto& a : m_analyzers) a->init(oldest.get());
        while (auto record = queue->pop()) {
            for (auto& a : m_analyzers)
                if (auto event = a->analyze(record.get())) m_reports.push(std::move(event));
        }
        for (auto& a : m_analyzers)
            if (auto event = a->flush()) m_reports.push(std::move(event));
    }
}

void CGQoSMonitor::reportThread(IMeasureWaiter* waiter) {
    GAMELINK_LOG(REPORT_LOG_INFO, "CGQoSMonitor::reportThread", "report thread in");
    while (!m_stop.load()) {
        waiter->waitFor(reportCycleMs);
        reportPass();
    }
    // Events the analyse thread pushes after this pass stay in m_reports, which stop does not
    // clear.
    reportPass();
    GAMELINK_LOG(REPORT_LOG_INFO, "CGQoSMonitor::reportThread", "report thread out");
}

void CGQoSMonitor::reportPass() {
    while (auto event = m_reports.pop())
        if (m_sinks.report) m_sinks.report(event.get());
}

}  // namespace cg::client::game
