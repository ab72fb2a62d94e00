/*
 * Watches the decode time of the running stream and asks the sender for a lighter one when
 * decoding cannot keep up. onPerfData gathers samples while needAutoTuning finds the stream
 * heavier than the stored recommendation, and videoAutoTuning compares their average with the time
 * a frame may take. A stream that fits sets m_settled, which halts the sampling until the rate,
 * the size or the adaptive setting changes. The answer comes back through
 * parseControlVideoAutoTuning, which updates the rate and the local configuration.
 */
#include "gamelink/measure/video_auto_tuning.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "gamelink/debug/debugger_perf.h"
#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/report_log.h"

namespace cg::client::game {

namespace {

// Writes the low byte first whatever the machine's own byte order: 0x1234 becomes 34 12. getU16 is
// the inverse.
void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The caller's buffer must hold kAutoTuningRequestLength bytes. Clearing comes first, so bytes
// that no field sets go out as 0. A target of 45 is stored as 2D 00 at offsets 22 and 23. Returns
// false when the finished frame could not be revised for sending.
bool buildAutoTuningRequest(uint8_t* frame, uint16_t targetFps) {
    std::memset(frame, 0, kAutoTuningRequestLength);
    writeFrameStart(frame);
    writeFrameHeader(frame, 3, kAutoTuningRequestLength);
    putU16(frame + 16, 7);
    putU16(frame + 18, 8);
    frame[20] = 1;
    frame[21] = 1;
    putU16(frame + 22, targetFps);
    return reviseSendMessageData(frame, kAutoTuningRequestLength);
}

// The debugger pointer is read from m_hooks because the parameter has already been moved from;
// m_hooks must therefore be declared before m_perfDebugger.
VideoAutoTuning::VideoAutoTuning(VideoAutoTuningHooks hooks)
    : m_hooks(std::move(hooks)), m_perfDebugger(m_hooks.perfDebugger) {}

// Restarts the warm-up and the sums, so samples of an earlier stream do not enter the new average.
// Decode type 1 holds until the first usable record brings the real one.
void VideoAutoTuning::open(int width, int height, int fps, int testDecodeTimeMs) {
    m_width.store(width);
    m_height.store(height);
    m_fps.store(fps);
    m_testDecodeTime.store(testDecodeTimeMs);
    m_warmup = m_summing = m_decodeSum = m_renderSum = 0;
    m_currentDecodeType.store(1);
}

// Returns 0 without a configuration, which videoAutoTuning takes as nothing to measure against.
uint32_t VideoAutoTuning::preferredFrameRate() {
    return m_hooks.localConfig ? m_hooks.localConfig->getPreferredFrameRate() : 0;
}

// Hands out a copy made under the lock, so a reader does not see half of a new recommendation.
VideoAutoTuning::Recommendation VideoAutoTuning::recommendation() const {
    std::lock_guard<std::mutex> lock(m_recommendationMutex);
    return m_recommendation;
}

void VideoAutoTuning::initRecommendedVideoSetting() {
    m_settled.store(false);
    auto config = m_hooks.localConfig;
    if (!config) return;
    m_adaptive.store(config->getAdaptiveVideo());
    const auto resolution = config->getRecommendedResolution();
    std::lock_guard<std::mutex> lock(m_recommendationMutex);
    // A width or height of 0 in the configuration means that no recommendation has been stored.
    if (resolution.width != 0 && resolution.height != 0) {
        m_adaptive.store(config->getAdaptiveVideo());
        m_recommendation.codec = static_cast<int>(config->getCodecTypeVideo());
        m_recommendation.decodeType = static_cast<int>(config->getDecodeTypeVideo());
        m_recommendation.fps = static_cast<int>(config->getRecommendedFrameRate());
        m_recommendation.width = static_cast<int>(resolution.width);
        m_recommendation.height = static_cast<int>(resolution.height);
        m_recommendation.present = true;
        GAMELINK_LOG(REPORT_LOG_INFO, "VideoAutoTuning::initRecommendedVideoSetting",
                     "recommend resolution(%d x %d) fps:%d, adaptive:%d, codec type:%d, decode type:%d",
                     m_recommendation.width, m_recommendation.height, m_recommendation.fps,
                     m_adaptive.load() ? 1 : 0, m_recommendation.codec, m_recommendation.decodeType);
    } else {
        // Only the flag is cleared and the other fields keep old values, so readers must check
        // present before using them.
        m_recommendation.present = false;
        GAMELINK_LOG(REPORT_LOG_INFO, "VideoAutoTuning::initRecommendedVideoSetting",
                     "not recommend resolution fps config");
    }
}

void VideoAutoTuning::setAdaptiveVideo(bool on) {
    m_adaptive.store(on);
    m_settled.store(false);
}

// The new size is also stored as the preferred one. Clearing m_settled makes the next records
// judge the stream again, since a size that decoded in time says nothing about a larger one.
void VideoAutoTuning::onFormatChange(int, int width, int height) {
    if (m_hooks.localConfig)
        m_hooks.localConfig->setPreferredResolution(
            {static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
    m_width.store(width);
    m_height.store(height);
    m_settled.store(false);
}

// Codec 2 stands for H.265 here. A stored recommendation for another codec rules it out even when
// the probe finds support; a missing probe counts as no support.
bool VideoAutoTuning::IsSupportH265() {
    const bool supported = m_hooks.h265Probe ? m_hooks.h265Probe() : false;
    GAMELINK_LOG(REPORT_LOG_INFO, "VideoAutoTuning::IsSupportH265", "h265 support:%d", supported ? 1 : 0);
    if (!supported) return false;
    const Recommendation r = recommendation();
    return !r.present || r.codec == 2;
}

// True while the stream is unsettled and exceeds the recommendation in some respect, or there is
// none. A higher codec number counts as heavier: 2 against a recommended 1 needs tuning, 1 against
// 2 does not by itself. Sizes are compared by pixel count in 64 bits, so 1920 x 1080 (2073600)
// exceeds 1280 x 720 (921600).
bool VideoAutoTuning::needAutoTuning(const _perf_info_t* r) {
    if (m_settled.load()) return false;
    const Recommendation rec = recommendation();
    if (!rec.present) return true;
    if (r->codec > rec.codec) return true;
    if (r->decode_render_mesh != rec.decodeType) return true;
    if (static_cast<int64_t>(m_width.load()) * m_height.load() > static_cast<int64_t>(rec.width) * rec.height)
        return true;
    return static_cast<int64_t>(preferredFrameRate()) > rec.fps;
}

void VideoAutoTuning::onPerfData(const _perf_info_t* r, int bitrate, int fps, int cpu, int memoryMiB,
                                 int handles) {
    cg::client::debug::IDebuggerPerf* perf = m_perfDebugger.load();
    // Without a debugger or a record the whole call ends here, the tuning and the decode average
    // hook included.
    if (!perf || !r) return;
    perf->writePerf(r->pts_ets, r->ets_dts, r->dts_sts, r->rtt, r->rts_rts0, r->rts0_dts0, r->dts0_dts1,
                    r->dts1_pts0, fps, bitrate, cpu, memoryMiB, handles);
    if (r->codec != 0) {
        const int p = static_cast<int>(preferredFrameRate());
        // A changed preference becomes the current rate and reopens the question, because the time
        // allowed per frame depends on it.
        if (p != m_fps.load()) {
            m_fps.store(p);
            m_settled.store(false);
        }
        if (m_fps.load() != 0) {
            m_currentDecodeType.store(r->decode_render_mesh);
            // The warm-up advances only on records that need tuning. The record that completes it
            // is already summed: if kSampleCount were 5, the first average would come at the 9th
            // such record and later ones after every 5 more, as m_warmup is not reset here.
            if (needAutoTuning(r) && ++m_warmup >= kSampleCount) {
                m_decodeSum += r->dts0_dts1;
                m_renderSum += r->dts1_pts0;
                if (++m_summing >= kSampleCount) {
                    const double decode = static_cast<double>(m_decodeSum) / kSampleCount;
                    const double render = static_cast<double>(m_renderSum) / kSampleCount;
                    // Cleared before the evaluation, so the next window starts empty whatever the
                    // outcome.
                    m_decodeSum = m_renderSum = m_summing = 0;
                    videoAutoTuning(r, decode, render);
                }
            }
        }
    }
    if (m_hooks.streamDecodeAverage) m_hooks.streamDecodeAverage(static_cast<int32_t>(r->dts0_dts1));
}

void VideoAutoTuning::videoAutoTuning(const _perf_info_t* r, double averageDecode, double averageRender) {
    const uint32_t p = preferredFrameRate();
    if (p == 0) return;
    // Whole milliseconds one frame may take, with a margin of 10 percent for codec 1 and 30
    // percent for codec 2. At 60 frames a second that is 1000 / 66 = 15 ms and 1000 / 78 = 12 ms
    // after truncation.
    int64_t budget;
    if (r->codec == 1) {
        budget = static_cast<int64_t>(1000 / (p * 1.1));
    } else if (r->codec == 2) {
        budget = static_cast<int64_t>(1000 / (p * 1.3));
    } else {
        GAMELINK_LOG(REPORT_LOG_ERROR, "VideoAutoTuning::videoAutoTuning", "unknown codec type:%d", r->codec);
        return;
    }
    const int test = m_testDecodeTime.load();
    // A non-zero test time from open replaces the measured average in the decision; the log and
    // the report still carry the measured one.
    const double d = test != 0 ? test : averageDecode;
    if (budget >= d) {
        // The current setting replaces a recommendation that exists, but a first one is not
        // created here.
        if (recommendation().present)
            saveRecommendedVideoSetting(m_width.load(), m_height.load(), m_fps.load(), r->codec,
                                        r->decode_render_mesh);
        m_settled.store(true);
        return;
    }
    const int f = d > 0 ? static_cast<int>(1000 / d) : 0;
    GAMELINK_LOG(REPORT_LOG_INFO, "VideoAutoTuning::videoAutoTuning",
                 "will notify cgs auto tuning, %d x %d, fps:%d, codec type:%d, decode:%0.2f render:%0.2f "
                 "ms(%0.2f ms), expect:%lld",
                 m_width.load(), m_height.load(), m_fps.load(), r->codec, averageDecode, averageRender, d,
                 static_cast<long long>(budget));
    // With adaptive video off the finding is only logged. The stream stays unsettled, so the check
    // repeats with the next full window.
    if (!m_adaptive.load()) return;

    int target;
    // For codec 2 the computed rate goes only to the hardware hook and the request keeps the
    // current rate. For codec 1 at 60, an average of 25 ms asks for 40, while 15.5 ms gives 64 and
    // is held at 60.
    if (r->codec == 2) {
        int hint = f;
        if (m_hooks.hardwareInfo) m_hooks.hardwareInfo(0, &hint, 4);
        target = m_fps.load();
    } else {
        // 1000 / d may exceed the stream's rate when d is just over the
        // budget; a lighter stream is never a faster one.
        target = std::min(f, m_fps.load());
    }

    bool sent = false;
    std::vector<uint8_t> frame(kAutoTuningRequestLength);
    // The lower bound of 0 matters because a negative rate would wrap in the cast, -1 to 65535.
    if (!buildAutoTuningRequest(frame.data(), static_cast<uint16_t>(std::max(target, 0)))) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "VideoAutoTuning::videoAutoTuning", "reviseSendMessageData error");
    } else if (!m_hooks.send || !m_hooks.send(frame.data(), kAutoTuningRequestLength)) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "VideoAutoTuning::videoAutoTuning", "negotiate request failed");
    } else {
        sent = true;
    }

    // Reported whether or not the request went out; request_result tells the two apart. m_settled
    // stays false in both cases, so a stream that remains too slow leads to another request after
    // the next window.
    if (m_hooks.report) {
        const std::map<std::string, std::string> parameters = {
            {"stream_id", std::to_string(r->id)},
            {"src_codec", std::to_string(r->codec)},
            {"dst_codec", "1"},
            {"width", std::to_string(m_width.load())},
            {"height", std::to_string(m_height.load())},
            {"decode_avg", std::to_string(static_cast<int64_t>(averageDecode))},
            {"render_avg", std::to_string(static_cast<int64_t>(averageRender))},
            {"fps", std::to_string(m_fps.load())},
            {"seconds_count", std::to_string(kSampleCount)},
            {"request_result", sent ? "1" : "0"},
        };
        m_hooks.report->report("EVENT_SWITCH_CODEC", parameters);
    }
}

void VideoAutoTuning::saveRecommendedVideoSetting(int width, int height, int fps, int codec, int decodeType) {
    {
        // The lock covers only the copy in memory and is released before the configuration is
        // written, so readers do not wait for those calls.
        std::lock_guard<std::mutex> lock(m_recommendationMutex);
        m_recommendation = Recommendation{width, height, fps, codec, decodeType, true};
    }
    if (auto config = m_hooks.localConfig) {
        config->setCodecTypeVideo(static_cast<uint32_t>(codec));
        config->setDecodeTypeVideo(static_cast<uint32_t>(decodeType));
        config->setRecommendedFrameRate(static_cast<uint32_t>(fps));
        // Written last: initRecommendedVideoSetting takes a non-zero resolution as the sign that a
        // stored recommendation exists.
        config->setRecommendedResolution({static_cast<uint32_t>(width), static_cast<uint32_t>(height)});
    }
}

// Reads rate, fastest flag, codec, width and height from the first 8 bytes, 16-bit values low byte
// first; a shorter body is ignored. 3C 00 01 01 00 05 D0 02 means 60 frames a second, flag set,
// codec 1, 1280 x 720.
void VideoAutoTuning::parseControlVideoAutoTuning(const uint8_t* body, int length) {
    if (!body || length < 8) return;
    const uint16_t fps = getU16(body);
    const uint8_t fastest = body[2];
    const uint8_t codec = body[3];
    const uint16_t width = getU16(body + 4);
    const uint16_t height = getU16(body + 6);
    // The message carries no decode type, so the one of the latest usable record is stored with
    // the recommendation.
    if (fastest != 0) saveRecommendedVideoSetting(width, height, fps, codec, m_currentDecodeType.load());
    // The current and the preferred rate are set to the same value, so the next onPerfData does
    // not take the answer for a change of preference.
    m_fps.store(fps);
    if (auto config = m_hooks.localConfig) {
        config->setPreferredFrameRate(fps);
        config->setPreferredResolution({width, height});
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "VideoAutoTuning::parseControlVideoAutoTuning",
                 "current target resolution:%d x %d, fps:%d, codec type:%d, fastest flag:%d", width, height,
                 fps, codec, fastest);
}

}  // namespace cg::client::game
