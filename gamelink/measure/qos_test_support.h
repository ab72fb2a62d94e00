/*
 * Builds evenly spaced frame records and supplies sinks that store what they receive. A test hands
 * the functions from sinks() to the code it drives, waits if that code reports from another
 * thread, and then reads copies of what was stored. One mutex guards the three stored lists.
 */
#pragma once

// Synthetic frame records and recording sinks for the QoS tests.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gamelink/gamebase/frame_info.h"
#include "gamelink/measure/qos_sinks.h"

namespace cg::client::game::testing {

// A 60 fps-like stream, one frame every 16 ms: server stamp pts, receive
// time rts and presentation pts0 = rts + 20 (a steady 20 ms client delay),
// 1000 bytes, small periods with total 10.
inline _frame_info_t streamFrame(int64_t i, int loss = 0, int32_t streamId = 1) {
    // Value-initialised, so a field not set below is zero rather than indeterminate.
    _frame_info_t r{};
    r.id = streamId;
    r.codec = 1;
    r.width = 1920;
    r.height = 1080;
    r.fps = 60;
    r.index = 500 + i;
    r.len = 1000;
    r.loss = loss;
    // The three stamps advance together by 16 ms: frame 3750 has pts 61000, rts 110005 and pts0
    // 110025, 60000 ms after frame 0.
    r.pts = 1000 + 16 * i;
    r.rts = 50005 + 16 * i;
    r.pts0 = r.rts + 20;
    r.pts_ets = 1;
    r.ets_dts = 1;
    r.dts_sts = 1;
    r.rtt = 2;
    r.rts_rts0 = 1;
    r.rts0_dts0 = 1;
    r.dts0_dts1 = 3;
    r.dts1_pts0 = 1;
    // Assigned, not summed from the periods above; a test that changes a period must set total
    // itself if it should follow.
    r.total = 10;
    r.decode_render_mesh = 2;
    return r;
}

// Counts what reaches the sinks; waits on them with a generous bound.
class RecordingSinks {
public:
    // The report, analytics and error functions capture this object, so it must outlive whatever
    // holds the returned sinks.
    QoSSinks sinks() {
        QoSSinks s;
        s.report = [this](const CfVaultRptNameSpace::CfVaultRptEvent* e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reported.push_back(e->eventId);
            m_cv.notify_all();
            return 0;
        };
        s.analytics = [this](const char* event, const char* text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_analytics.emplace_back(event, text);
            m_cv.notify_all();
        };
        s.error = [this](int subModule, int code, int subCode, const char* message) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_errors.push_back(std::to_string(subModule) + "/" + std::to_string(code) + "/" +
                               std::to_string(subCode) + " " + message);
        };
        s.clientVersion = [] { return std::string("2.1.0 2100"); };
        s.timeS = [] { return int64_t(1234); };
        return s;
    }
    // Returns at once when n reports are already stored, and false after 30 s without them; more
    // than n also satisfies it.
    bool waitForReports(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_reported.size() >= n; });
    }
    bool waitForAnalytics(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_analytics.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can read it while a sink appends.
    std::vector<int32_t> reported() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reported;
    }
    std::vector<std::pair<std::string, std::string>> analytics() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_analytics;
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int32_t> m_reported;
    std::vector<std::pair<std::string, std::string>> m_analytics;
    std::vector<std::string> m_errors;
};

}  // namespace cg::client::game::testing
