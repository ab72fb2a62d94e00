#pragma once

// Measures the display's vertical-blank interval once a second and
// classifies the frame rate the display can show: 60 (intervals of 10001
// to 19999 us), 30 (30001 to 39999 us) or -1 (anything else). The session's
// decoded-frame callback reads the latest blank and the rate to mark frames
// that land in another refresh interval than the one before.
//
// Switched on for a share of devices by the global cloud configuration's
// valid-fps rate (get_valid_cloud_switch). The measuring thread runs only
// when enabled and a vblank source is given; a source that cannot wait
// ("unsupported", as on Xvfb) ends the thread at once with the latest
// blank 0, which the readers take as "no measurement".
//
// Threads: the measuring thread writes the two atomics; stop() (any thread
// but the measuring one) wakes and joins it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "gamelink/measure/measure_clock.h"
#include "platform/vblank/vblank_source.h"

namespace cg::client::config {
class IGlobalCloudConfig;
}

namespace cg::client::game {

class ValidFpsAnalyzer {
public:
    static constexpr int64_t kMeasureEveryMs = 1000;

    // `window` is the session's render window (kept for the record); the
    // clock is not owned.
    explicit ValidFpsAnalyzer(int window, IMeasureClock* clock = systemMeasureClock());
    ~ValidFpsAnalyzer();
    ValidFpsAnalyzer(const ValidFpsAnalyzer&) = delete;
    ValidFpsAnalyzer& operator=(const ValidFpsAnalyzer&) = delete;

    static bool get_valid_cloud_switch(cg::client::config::IGlobalCloudConfig* global,
                                       const std::string& deviceId);

    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool enabled() const { return m_enabled; }
    // Takes the source the thread waits on (the raster status of the window).
    void setRasterStatus(std::unique_ptr<morva::platform::IVBlankSource> source) {
        m_source = std::move(source);
    }
    // Launches the measuring thread; false when disabled, without a source
    // or already launched.
    bool launch();
    void stop();

    int64_t latestVBlankUs() const { return m_latestVBlank.load(); }
    int validFrameRate() const { return m_validFps.load(); }
    // Whether the measuring thread has ended on its own (source failure).
    bool measuringEnded() const { return m_ended.load(); }

    // The class of one interval between two blanks (us).
    static int classify(int64_t intervalUs);

private:
    void measureThread();

    int m_window;
    IMeasureClock* m_clock;
    bool m_enabled = false;
    std::unique_ptr<morva::platform::IVBlankSource> m_source;
    std::unique_ptr<IMeasureWaiter> m_waiter;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
    std::atomic<int64_t> m_latestVBlank{0};
    std::atomic<int> m_validFps{60};
};

}  // namespace cg::client::game
