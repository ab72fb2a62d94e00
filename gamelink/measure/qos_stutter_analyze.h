#pragma once

// Stutter analysis of one session's presented frames. Every record is
// classified: a good frame is smooth when no loss came since the last good
// frame and its client delay exceeds the best delay seen (the reference
// times) by at most 50 ms, or the record before it failed to render;
// otherwise the time since the last good frame counts as stutter. Once a
// good frame lies 60000 ms of presentation time after the interval's first
// record, the interval closes: its statistics become one stutter event,
// sent at once as the analytics event "EVENT_ANALYZE_STUTTER" and returned
// for the system event reporter.
//
// Threads: the QoS monitor's analyse thread only.

#include <cstdint>
#include <map>
#include <memory>

#include "gamelink/measure/qos_analyzer.h"
#include "gamelink/measure/qos_report_event_factory.h"
#include "gamelink/measure/qos_sinks.h"

namespace cg::client::game {

class CGQoSStutterAnalyze : public CGQoSAnalyzer {
public:
    static constexpr int64_t kIntervalMs = 60000;
    static constexpr int64_t kNoExcess = 9999999999999999LL;  // sentinel: no best frame yet

    explicit CGQoSStutterAnalyze(QoSSinks sinks);

    std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> analyze(const _frame_info_t* record) override;
    std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> flush() override { return nullptr; }

    // Classifies one record; false only for a missing argument.
    bool processFrameData(const _frame_info_t* record, bool* lost);
    // The statistics of the interval that `record` closes; false for a
    // missing argument or an interval of no length.
    bool processIntervalData(const _frame_info_t* record, StutterStats* stats);

private:
    struct Periods {
        int64_t v[9];
    };
    void resetInterval(const _frame_info_t* closing);

    QoSSinks m_sinks;
    int64_t m_refClient = 0, m_refServer = 0;
    int64_t m_bestPts0 = 0, m_bestPts = 0;
    int64_t m_smallestExcess = kNoExcess;
    int64_t m_lastGoodPts0 = 0;
    int64_t m_intervalStart = 0;
    int64_t m_frames = 0, m_status1 = 0, m_status2 = 0, m_status3 = 0, m_status4 = 0;
    int64_t m_bytes = 0;
    int64_t m_stutterTime = 0, m_smoothTime = 0;
    int64_t m_stutterFrames = 0, m_largestGap = 0;
    int64_t m_firstIndex = 0;
    int64_t m_maxima[9] = {};
    // Periods of every good frame, by total ascending; equal totals keep
    // their arrival order (multimap inserts at the end of an equal range).
    std::multimap<int64_t, Periods> m_periods;
    bool m_lossSinceGood = false;
    bool m_prevWasStatus4 = false;
};

}  // namespace cg::client::game
