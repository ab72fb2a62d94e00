#pragma once

// Video auto-tuning of one session. Once per performance record (one a
// second) it collects the average decode and render times; after a warm-up
// of 30 counting samples it averages every 30 counting samples and checks
// them against the budget of the preferred frame rate (1000 / (fps x 1.1)
// ms for H.264, 1000 / (fps x 1.3) for H.265). Over budget it asks the game
// server for a lighter stream (auto-tuning request, control sub-type 7) and
// reports "EVENT_SWITCH_CODEC"; within budget it stores the current
// settings as the game's recommended settings and settles.
//
// A sample counts while unsettled and the current settings are not already
// the recommendation (none stored, a heavier codec, another decode type, a
// larger picture or a higher preferred rate), whatever its decode time:
// a decoder too slow for any budget is the case that most needs a lighter
// stream. The request never asks for more frames than the session streams.
//
// Threads: onPerfData on the performance provider's thread (counters and
// sums are touched only there); parseControlVideoAutoTuning on the
// transport thread; setAdaptiveVideo on the owner's thread; onFormatChange
// on the decode thread. Shared values (fps, size, adaptive flag, settled
// flag, test decode time) are atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gamelink/measure/perf_info.h"

namespace cg::client::config {
class IGameLocalConfig;
}
namespace cg::client::report {
class IReport;
}
namespace cg::client::debug {
class IDebuggerPerf;
}

namespace cg::client::game {

// Results of sending the auto-tuning request.
enum class AutoTuningSend {
    kSent,
    kNoMemory,    // "no enough memory"
    kTailFailed,  // "reviseSendMessageData error"
    kSendFailed,  // "negotiate request failed"
};

// The 36-byte auto-tuning request frame (control type 3, sub-type 7, body
// length 8: 1, 1, target fps, zero) with its trailer; false when the trailer
// step refuses the frame.
constexpr uint32_t kAutoTuningRequestLength = 36;
bool buildAutoTuningRequest(uint8_t* frame, uint16_t targetFps);

struct VideoAutoTuningHooks {
    // The game's local settings; null when there are none (every step that
    // needs them does nothing).
    std::shared_ptr<cg::client::config::IGameLocalConfig> localConfig;
    // Sends a built request frame through the session's send path.
    std::function<bool(const uint8_t* frame, uint32_t length)> send;
    // The owner's hardware notice (kind 0: the decoder cannot keep up with H.265).
    std::function<void(int kind, const void* data, int length)> hardwareInfo;
    // The analytics events; not owned, may be null.
    cg::client::report::IReport* report = nullptr;
    // The performance capture; not owned. Without it the tuning is off.
    // setPerfDebugger replaces it.
    cg::client::debug::IDebuggerPerf* perfDebugger = nullptr;
    // Gives the rate control's streams the record's average decode time (ms).
    std::function<void(int32_t decodeMs)> streamDecodeAverage;
    // Whether this machine decodes H.265 in hardware.
    std::function<bool()> h265Probe;
};

class VideoAutoTuning : public PerfDataListener {
public:
    static constexpr int64_t kSampleCount = 30;

    explicit VideoAutoTuning(VideoAutoTuningHooks hooks);

    // Open: the session's current video and the test decode time
    // ("game:auto_tuning_test_decode_time", 0 = off); clears the counters.
    void open(int width, int height, int fps, int testDecodeTimeMs);
    // Loads the recommendation from the game's settings.
    void initRecommendedVideoSetting();
    void setAdaptiveVideo(bool on);
    // The session's performance capture, made after the recommendation was
    // loaded; null switches the tuning off. The caller keeps onPerfData from
    // running while it frees the capture.
    void setPerfDebugger(cg::client::debug::IDebuggerPerf* perf) { m_perfDebugger.store(perf); }
    // The decoder reports a new format.
    void onFormatChange(int codec, int width, int height);
    bool IsSupportH265();

    void onPerfData(const _perf_info_t* record, int bitrate, int fps, int cpu, int memoryMiB,
                    int handles) override;
    // The server's reply body (control sub-type 11): u16 fps, u8 fastest
    // flag, u8 codec, u16 width, u16 height. Shorter bodies are ignored.
    void parseControlVideoAutoTuning(const uint8_t* body, int length);

    int fps() const { return m_fps.load(); }
    int width() const { return m_width.load(); }
    int height() const { return m_height.load(); }
    bool settled() const { return m_settled.load(); }
    struct Recommendation {
        int width = 0, height = 0, fps = 0, codec = 1, decodeType = 0;
        bool present = false;
    };
    Recommendation recommendation() const;

private:
    bool needAutoTuning(const _perf_info_t* r);
    void videoAutoTuning(const _perf_info_t* r, double averageDecode, double averageRender);
    void saveRecommendedVideoSetting(int width, int height, int fps, int codec, int decodeType);
    uint32_t preferredFrameRate();

    VideoAutoTuningHooks m_hooks;
    std::atomic<cg::client::debug::IDebuggerPerf*> m_perfDebugger;
    std::atomic<int> m_fps{0}, m_width{0}, m_height{0};
    std::atomic<bool> m_adaptive{true};
    std::atomic<bool> m_settled{false};
    std::atomic<int> m_testDecodeTime{0};
    std::atomic<int> m_currentDecodeType{1};
    // Provider thread only.
    int64_t m_warmup = 0, m_summing = 0;
    int64_t m_decodeSum = 0, m_renderSum = 0;

    mutable std::mutex m_recommendationMutex;  // the provider and transport threads both store it
    Recommendation m_recommendation;
};

}  // namespace cg::client::game
