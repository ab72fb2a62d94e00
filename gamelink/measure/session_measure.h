#pragma once

// What one game session measures, in the steps its open and close call:
// the network figures and launch bit rate, the QoS monitor, the adaptive
// frame-rate controller, the valid frame-rate analyser and the
// registration of the QoS monitor and the performance data provider with
// the frame-info hub.
//
// Call order: setNetTestResult at any time (it takes effect at the next
// open); open, then initValidFps; while running checkAdaptFrameRate,
// setDecodeDuration and refreshIntervalFlag; close.
//
// Threads: open, initValidFps and close on the session's thread under its
// mutex; checkAdaptFrameRate on the rate control's thread;
// setDecodeDuration on the thread that reports rendered frames;
// refreshIntervalFlag on the decode thread. close frees the controller and
// the analyser, so the rate control and the decode threads must have
// stopped before it (the session frees them first).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gamelink/measure/adapt_frame_rate_controller.h"
#include "gamelink/measure/measure_clock.h"
#include "gamelink/measure/network_limits.h"
#include "gamelink/measure/perf_data_provider.h"
#include "gamelink/measure/qos_monitor.h"
#include "gamelink/measure/valid_fps_analyzer.h"

namespace cg::sys::config {
class IStorage;
}

namespace cg::client::game {

struct SessionMeasureOpen {
    std::string deviceId, gameId, threadId, proxyAddress, gameServerAddress;
    std::string clientAddress, processId, clientNetType;  // machine facts for the QoS identity
    int width = 0, height = 0, fps = 0;
    int launchMode = 0, launchParam = 0;
};

class SessionMeasure {
public:
    // Nothing is owned but what open creates. `global` is the global cloud
    // configuration (null: both cloud switches off).
    SessionMeasure(cg::sys::config::IStorage* storage,
                   std::shared_ptr<cg::client::config::IGlobalCloudConfig> global, PerfDataProvider* perf,
                   IMeasureClock* clock = systemMeasureClock(), QoSSinks sinks = defaultQoSSinks());
    ~SessionMeasure();
    SessionMeasure(const SessionMeasure&) = delete;
    SessionMeasure& operator=(const SessionMeasure&) = delete;

    // The session's production set-up: the settings storage, the cloud
    // configuration, the process-wide provider; open fills the client
    // address, process id and network type from the machine facts.
    static std::unique_ptr<SessionMeasure> create();

    // bit/s, bit/s, ms (IProcess::setNetTestResult).
    void setNetTestResult(int64_t downloadBitsPerSec, int64_t uploadBitsPerSec, int64_t latencyMs);
    // Network settings, QoS monitor start, adaptive frame-rate controller,
    // and the hub's listeners (the provider and the monitor). The returned
    // size, fps and launch parameter replace the session's.
    NetworkSettings open(const SessionMeasureOpen& args);
    // The valid-fps analyser of the render window; the source is what its
    // thread waits on (the system's vblank when null). False only when it
    // could not be built.
    bool initValidFps(const std::string& deviceId, int window,
                      std::unique_ptr<morva::platform::IVBlankSource> source = nullptr);
    // Empties the hub's listeners, stops the provider's update thread, the
    // monitor and the analyser.
    void close();

    // The proposal when it changed since the last call, else 0.
    int checkAdaptFrameRate(_frame_info_t* record);
    void setDecodeDuration(int64_t ms);
    // Bit 0 of a decoded frame's flags: the frame lands in another display
    // refresh interval than the previous one (0 without a measurement).
    uint8_t refreshIntervalFlag();

    CGQoSMonitor& qosMonitor() { return m_monitor; }
    const NetworkFigures& effective() const { return m_effective; }
    ValidFpsAnalyzer* validFps() { return m_validFps.get(); }

private:
    bool m_machineFacts = false;  // create(): fill the QoS identity's machine facts from IInfo
    cg::sys::config::IStorage* m_storage;
    std::shared_ptr<cg::client::config::IGlobalCloudConfig> m_global;
    PerfDataProvider* m_perf;
    IMeasureClock* m_clock;
    CGQoSMonitor m_monitor;
    std::atomic<int64_t> m_measuredDownload{0}, m_measuredUpload{0}, m_measuredLatency{0};
    NetworkFigures m_effective;
    std::unique_ptr<AdaptFrameRateController> m_afr;
    std::atomic<int> m_lastProposal{0};
    std::unique_ptr<ValidFpsAnalyzer> m_validFps;
    int64_t m_lastSlot = -1;  // decode thread
};

}  // namespace cg::client::game
