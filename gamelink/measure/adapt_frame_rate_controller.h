#pragma once

// The adaptive frame-rate controller of one session. It treats the video
// path as a queue: frames arrive with a measured inter-arrival time and are
// served by the decoder with a measured decode time, and it proposes the
// highest arrival rate at which the expected queueing delay stays at the
// target (4 ms), within [lowest rate, highest rate], rounded down to a
// multiple of 5.
//
// The controller is switched on for a share of devices by the global cloud
// configuration's rate, and the lowest rate per game by its
// "game_lowest_fps" list ("<gameId>:<fps>," entries).
//
// Threads: computeFrameRate on the receive path and setDecodeDuration on
// the thread that reports rendered frames; the decode sample they share is
// atomic, the statistics belong to computeFrameRate's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gamelink/gamebase/frame_info.h"

namespace cg::client::config {
class IGlobalCloudConfig;
}

namespace cg::client::game {

// The queueing estimator (times in seconds unless marked).
class QueuingDynamicsBasedController {
public:
    static constexpr int64_t kSlowServiceMs = 50;  // decode samples from here on leave the service statistics

    // One computation from an inter-arrival sample (ms); the unrounded rate.
    int computeRate(int64_t arrivalMs);
    void setServiceSample(int64_t ms) { m_serviceSample.store(ms); }
    int lastRate() const { return m_lastRate; }

private:
    double m_alphaA = 0.033, m_betaA = 0.033;
    double m_alphaS = 0.25, m_betaS = 0.25;
    double m_ma = 1.0 / 60, m_va = 0.003;
    double m_ms = 1.0 / 60, m_vs = 0.001;
    int64_t m_targetDelayMs = 4;
    int m_lastRate = 60;
    int64_t m_arrivalSample = 16;
    std::atomic<int64_t> m_serviceSample{1};
};

// The device selection rule of the cloud switches: rate R percent selects
// the devices whose id begins with one of the first R x 16 / 100 hex digits.
bool isDeviceSelected(int32_t rate, const std::string& deviceId);

// The lowest rate of `gameId` in a "game_lowest_fps" text; -1 when the text
// names no rate for it (no entry, an entry without a colon before it, or a
// rate without digits). Every entry counts, the last one also without its
// trailing comma.
int lowestFpsFromList(const std::string& text, const std::string& gameId);

class AdaptFrameRateController {
public:
    static constexpr int kDefaultLowestFps = 30;

    // `global` may be null (no configuration: switched off, lowest 30).
    AdaptFrameRateController(int fps, const std::string& deviceId, const std::string& gameId,
                             std::shared_ptr<cg::client::config::IGlobalCloudConfig> global);

    static bool isAfrEnable(cg::client::config::IGlobalCloudConfig* global, const std::string& deviceId);
    // Uses the enabled flag: not enabled gives 30.
    int lowestFps(cg::client::config::IGlobalCloudConfig* global, const std::string& gameId);

    // The proposal for one received frame, written into the record.
    int computeFrameRate(_frame_info_t* record);
    // Decode time of a rendered frame (ms); below 1 counts as 1.
    void setDecodeDuration(int64_t ms);

    bool enabled() const { return m_enabled; }
    int highestRate() const { return m_highest; }
    int lowestRate() const { return m_lowest; }
    int lastProposal() const { return m_lastProposal; }

private:
    QueuingDynamicsBasedController m_queueing;
    int m_highest = 60;
    int m_lowest = kDefaultLowestFps;
    bool m_enabled = true;
    int m_lastProposal = 60;
};

}  // namespace cg::client::game
