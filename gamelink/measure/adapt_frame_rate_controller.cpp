/*
 * Turns the gaps between frames and their decode times into a proposed frame rate. The constructor
 * settles the switch and the lowest rate once; later changes in the cloud configuration don't
 * reach the object. After that computeFrameRate passes each arrival gap to the estimator, which
 * combines it with the decode time last stored by setDecodeDuration, and then bounds and rounds
 * the answer. The two free functions hold the text and digit rules and keep no state.
 */
#include "gamelink/measure/adapt_frame_rate_controller.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/report_log.h"

namespace cg::client::game {

int QueuingDynamicsBasedController::computeRate(int64_t arrivalMs) {
    m_arrivalSample = arrivalMs;
    const double a = arrivalMs * 0.001;
    // Moving averages: each sample shifts the mean by its alpha and the variance by its beta. The
    // variance measures the distance from the mean just updated, so the two lines can't be
    // swapped.
    m_ma = (1 - m_alphaA) * m_ma + m_alphaA * a;
    m_va = m_betaA * (a - m_ma) * (a - m_ma) + (1 - m_betaA) * m_va;
    const int64_t service = m_serviceSample.load();
    // A slow sample skips only this update; the rate is still computed from the older service
    // figures and the new arrival figures.
    if (service < kSlowServiceMs) {
        const double s = service * 0.001;
        m_ms = (1 - m_alphaS) * m_ms + m_alphaS * s;
        m_vs = m_betaS * (s - m_ms) * (s - m_ms) + (1 - m_betaS) * m_vs;
    }
    // With load p, the expected wait is p / (1 - p) times the mean of the two squared variations
    // times the service time. Setting that equal to the target gives p = 1 / (k + 1), and the rate
    // is p / m_ms. With m_ms = 1/60 s, k = 1 gives 30 fps, and k near 0 approaches 60.
    const double k = (m_vs / (m_ms * m_ms) + m_va / (m_ma * m_ma)) * 0.5 * (m_ms / (m_targetDelayMs * 0.001));
    m_lastRate = static_cast<int>((1 / (k + 1)) * (1 / m_ms));
    return m_lastRate;
}

bool isDeviceSelected(int32_t rate, const std::string& deviceId) {
    if (rate == 0) return false;
    const char c = deviceId.empty() ? '\0' : deviceId[0];
    const int d = c <= '9' ? c - '0' : c - 'a' + 10;
    // Negative rates count as very large unsigned numbers.
    const double share = static_cast<uint32_t>(rate) * 0.01;
    // Each hex digit stands for one sixteenth. Rate 50 gives a share of 0.5: digit 7 needs 8/16 =
    // 0.5 and is selected, digit 8 needs 0.5625 and is not.
    const float threshold = static_cast<float>(d + 1) * 0.0625f;
    return share >= static_cast<double>(threshold);
}

int lowestFpsFromList(const std::string& text, const std::string& gameId) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();  // the last entry needs no comma
        const std::string entry = text.substr(begin, end - begin);
        const size_t colon = entry.find(':');
        if (colon == std::string::npos) return -1;
        // The whole id has to match, so "g10" and "g" are both passed over for "g1". The first
        // matching entry decides, even when its rate is unreadable.
        if (entry.compare(0, colon, gameId) == 0 && colon == gameId.size()) {
            const std::string rate = entry.substr(colon + 1);
            size_t i = 0;
            while (i < rate.size() && std::isspace(static_cast<unsigned char>(rate[i]))) ++i;
            // Requiring a digit here also turns away a sign, so -1 can't come from the text
            // itself. What follows the digits is ignored: " 35 fps" gives 35.
            if (i >= rate.size() || !std::isdigit(static_cast<unsigned char>(rate[i]))) return -1;
            // strtol holds an overflowing number at LONG_MAX, and the cap of 1000 then makes the
            // narrowing to int lossless.
            return static_cast<int>(std::min(std::strtol(rate.c_str() + i, nullptr, 10), 1000L));
        }
        begin = end + 1;
    }
    return -1;
}

AdaptFrameRateController::AdaptFrameRateController(
    int fps, const std::string& deviceId, const std::string& gameId,
    std::shared_ptr<cg::client::config::IGlobalCloudConfig> global)
    : m_highest(fps) {
    // Must come before lowestFps, which reads m_enabled.
    m_enabled = isAfrEnable(global.get(), deviceId);
    m_lowest = lowestFps(global.get(), gameId);
    // A stream slower than the lowest rate must not be asked for more.
    if (m_lowest > m_highest) m_lowest = m_highest;
}

bool AdaptFrameRateController::isAfrEnable(cg::client::config::IGlobalCloudConfig* global,
                                           const std::string& deviceId) {
    if (!global) return false;
    const int32_t rate = global->getAdaptFpsRate();
    GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::isAfrEnable", " _afr_rate: %d", rate);
    const bool selected = isDeviceSelected(rate, deviceId);
    GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::isAfrEnable", "%s",
                 selected ? "启用自适应帧率控制器" : "不启用自适应帧率控制器");
    return selected;
}

int AdaptFrameRateController::lowestFps(cg::client::config::IGlobalCloudConfig* global,
                                        const std::string& gameId) {
    static const char* const kDefaultLine = "使用默认最低帧率30fps";
    if (!m_enabled) {
        GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::lowestFps", "%s", kDefaultLine);
        return kDefaultLowestFps;
    }
    if (!global) return kDefaultLowestFps;
    const std::string text = global->getGameLowestFps();
    GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::lowestFps", " _game_lowest_fps: %s",
                 text.c_str());
    if (text.empty()) return kDefaultLowestFps;
    const int rate = lowestFpsFromList(text, gameId);
    // Only a negative answer means that no rate was found; a listed 0 is kept as the lowest rate.
    if (rate < 0) {
        GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::lowestFps", "%s", kDefaultLine);
        return kDefaultLowestFps;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "AdaptFrameRateController::lowestFps", "使用云控上的最低帧率 %d", rate);
    return rate;
}

int AdaptFrameRateController::computeFrameRate(_frame_info_t* record) {
    // Here the estimator gets no sample, the record stays unwritten and the highest rate goes out
    // unrounded, for example 48.
    if (!m_enabled || !record) return m_highest;
    const int rate = m_queueing.computeRate(record->arrival_interval);
    int r = std::min(m_highest, rate);
    // Rounds down to a multiple of 5: 57 becomes 50 + 5 = 55, 41 becomes 40. The lowest rate is
    // applied afterwards, so a lowest rate of 24 survives although rounding alone would give 20.
    r = r / 10 * 10 + (r % 10 >= 5 ? 5 : 0);
    r = std::max(r, m_lowest);
    record->adapt_frame_rate = r;
    m_lastProposal = r;
    return r;
}

// The floor of 1 ms keeps the service mean above zero; computeRate divides by it.
void AdaptFrameRateController::setDecodeDuration(int64_t ms) { m_queueing.setServiceSample(ms < 1 ? 1 : ms); }

}  // namespace cg::client::game
