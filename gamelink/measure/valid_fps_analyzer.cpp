/*
 * Measures in rounds on its own thread: two successive blanks give one interval, its class is
 * published, and the thread pauses before the next round. The owner enables the analyser, hands
 * over a source, then launches; readers poll the two atomics. When the source fails, the latest
 * blank goes to 0 while the rate keeps its last class.
 */
#include "gamelink/measure/valid_fps_analyzer.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/measure/adapt_frame_rate_controller.h"
#include "gamelink/report/report_log.h"

namespace cg::client::game {

ValidFpsAnalyzer::ValidFpsAnalyzer(int window, IMeasureClock* clock) : m_window(window), m_clock(clock) {}

ValidFpsAnalyzer::~ValidFpsAnalyzer() { stop(); }

bool ValidFpsAnalyzer::get_valid_cloud_switch(cg::client::config::IGlobalCloudConfig* global,
                                              const std::string& deviceId) {
    if (!global) return false;
    const int32_t rate = global->getValidFpsRate();
    GAMELINK_LOG(REPORT_LOG_INFO, "ValidFpsAnalyzer::get_valid_cloud_switch", " _validfps_rate: %d", rate);
    const bool selected = isDeviceSelected(rate, deviceId);
    GAMELINK_LOG(REPORT_LOG_INFO, "ValidFpsAnalyzer::get_valid_cloud_switch", "%s",
                 selected ? "启用真实FPS获取" : "不启用真实FPS获取");
    return selected;
}

// The ranges leave a gap between them, so 25000 us (40 Hz) gives -1 and not the nearer class.
int ValidFpsAnalyzer::classify(int64_t intervalUs) {
    if (intervalUs >= 10001 && intervalUs <= 19999) return 60;
    if (intervalUs >= 30001 && intervalUs <= 39999) return 30;
    return -1;
}

bool ValidFpsAnalyzer::launch() {
    // A thread that ended on its own is still joinable, so a new launch needs stop first.
    if (!m_enabled || !m_source || m_thread.joinable()) return false;
    m_stop.store(false);
    m_ended.store(false);
    m_waiter = m_clock->newWaiter();
    m_thread = std::thread(&ValidFpsAnalyzer::measureThread, this);
    return true;
}

void ValidFpsAnalyzer::stop() {
    // The flag is set before the wake, so the thread finds it when its pause ends. A wait inside
    // the source is not interrupted; the join lasts until that returns.
    m_stop.store(true);
    if (m_waiter) m_waiter->wake();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void ValidFpsAnalyzer::measureThread() {
    if (!m_source->init()) {
        GAMELINK_LOG(REPORT_LOG_INFO, "ValidFpsAnalyzer::measureThread", "vblank source %s cannot wait",
                     m_source->kind());
        m_latestVBlank.store(0);
        m_ended.store(true);
        return;
    }
    int64_t previous = 0;
    bool measured = false;
    while (!m_stop.load()) {
        if (!m_source->waitForVBlank()) {
            m_latestVBlank.store(0);
            m_ended.store(true);
            return;
        }
        const int64_t latest = m_clock->nowUs();
        m_latestVBlank.store(latest);
        // previous is 0 at the start of a round, so the first blank only sets the starting point.
        if (!measured && previous != 0) {
            m_validFps.exchange(classify(latest - previous));
            measured = true;
        }
        previous = latest;
        if (measured) {
            m_waiter->waitFor(kMeasureEveryMs);
            // Without this reset the one-second pause itself would be classified as a blank
            // interval.
            previous = 0;
            measured = false;
        }
    }
}

}  // namespace cg::client::game
