#include "gamelink/measure/video_auto_tuning.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "gamelink/debug/debugger_perf.h"
#include "gamelink/localconfig/local_config.h"
#include "gamelink/report/events/lumeta_report.h"

namespace cg::client::game {
namespace {

using cg::client::config::Resolution;

// The game's settings in memory.
class MemoryLocalConfig final : public cg::client::config::IGameLocalConfig {
public:
    // The defaults describe a game with no recommendation yet: a 0 x 0 recommended resolution is
    // loaded as "none stored". Codec 1 is H.264 and 2 is H.265.
    bool adaptive = true;
    uint32_t preferredFps = 60, recommendedFps = 0, codec = 1, decodeType = 0;
    Resolution preferred{}, recommended{};

    bool setShowTips(bool) override { return true; }
    bool getShowTips() override { return true; }
    bool setWindowMode(int32_t) override { return true; }
    int32_t getWindowMode() override { return 0; }
    // The comma expression stores the value first and then returns true, so a setter here cannot
    // report failure.
    bool setAdaptiveVideo(bool v) override { return adaptive = v, true; }
    bool getAdaptiveVideo() override { return adaptive; }
    bool setPreferredFrameRate(uint32_t v) override { return preferredFps = v, true; }
    uint32_t getPreferredFrameRate() override { return preferredFps; }
    bool setPreferredResolution(Resolution v) override { return preferred = v, true; }
    Resolution getPreferredResolution() override { return preferred; }
    bool setRecommendedFrameRate(uint32_t v) override { return recommendedFps = v, true; }
    uint32_t getRecommendedFrameRate() override { return recommendedFps; }
    bool setRecommendedResolution(Resolution v) override { return recommended = v, true; }
    Resolution getRecommendedResolution() override { return recommended; }
    bool setCodecTypeVideo(uint32_t v) override { return codec = v, true; }
    uint32_t getCodecTypeVideo() override { return codec; }
    bool setDecodeTypeVideo(uint32_t v) override { return decodeType = v, true; }
    uint32_t getDecodeTypeVideo() override { return decodeType; }
    bool setResolutionTipExposed(bool) override { return true; }
    bool getResolutionTipExposed() override { return false; }
    bool setLastFullScreenAdaptiveVideo(bool) override { return true; }
    bool getLastFullScreenAdaptiveVideo() override { return true; }
    bool setLastFullScreenResolution(Resolution) override { return true; }
    Resolution getLastFullScreenResolution() override { return {}; }
    bool setLastFullScreenFrameRate(uint32_t) override { return true; }
    uint32_t getLastFullScreenFrameRate() override { return 0; }
    bool setLastMouseSensitiveFactor(uint32_t) override { return true; }
    uint32_t getLastMouseSensitiveFactor() override { return 100; }
    bool setShowGameTips(bool) override { return true; }
    bool getShowGameTips() override { return false; }
};

class RecordingReport final : public cg::client::report::IReport {
public:
    // Events in the order they were reported, with their full parameter maps. The other calls of
    // the interface leave no trace.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    void init(int64_t) override {}
    void setGameId(const std::string&) override {}
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string& event, const std::map<std::string, std::string>& parameters) override {
        events.emplace_back(event, parameters);
    }
    void reportRaw(const std::string&) override {}
    void reportCommon(int, int, const std::string&, const std::string&) override {}
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}
};

class CountingPerfDebugger final : public cg::client::debug::IDebuggerPerf {
public:
    // Counts records that reached the capture. The fixture owns the object, so the count runs on
    // across build() calls within one test.
    int writes = 0;
    int64_t lastFps = 0;
    bool enable(const char*) override { return true; }
    void disable() override {}
    bool isEnabled() override { return true; }
    bool write(uint8_t, uint8_t, const void*, int32_t) override { return true; }
    bool writePerf(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t fps,
                   int64_t, int64_t, int64_t, int64_t) override {
        ++writes;
        lastFps = fps;
        return true;
    }
};

// Reads little-endian: bytes 3C 00 give 60. There is no bounds check, so the frame's size must be
// known before calling.
uint16_t u16(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>(f[at] | (f[at + 1] << 8));
}
uint32_t u32(const std::vector<uint8_t>& f, size_t at) {
    // The top byte is widened to unsigned before the shift; as a promoted int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

class AutoTuningTest : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    // Replaces the tuning object with a fresh one, so its counters, settled flag and
    // recommendation start over, while the settings, recorders and capture carry on. SetUp has
    // already built one with the default settings; a test that changes the stored recommendation
    // calls this again.
    void build(bool withDebugger = true) {
        VideoAutoTuningHooks hooks;
        hooks.localConfig = m_config;
        hooks.send = [this](const uint8_t* frame, uint32_t length) {
            // The frame is copied before the result is returned, so a send that is made to fail
            // still leaves its frame to inspect.
            m_sent.emplace_back(frame, frame + length);
            return m_sendOk;
        };
        hooks.hardwareInfo = [this](int kind, const void* data, int length) {
            // A failed assertion leaves only this lambda, which is enough to keep the pointer from
            // being read as an int when the length is not 4.
            ASSERT_EQ(kind, 0);
            ASSERT_EQ(length, 4);
            m_hints.push_back(*static_cast<const int*>(data));
        };
        hooks.report = &m_report;
        hooks.perfDebugger = withDebugger ? &m_debugger : nullptr;
        hooks.streamDecodeAverage = [this](int32_t ms) { m_streamDecode.push_back(ms); };
        hooks.h265Probe = [this] { return m_h265; };
        m_tuning = std::make_unique<VideoAutoTuning>(hooks);
        m_tuning->open(1920, 1080, 60, 0);
        m_tuning->initRecommendedVideoSetting();
    }
    // Sends the same record count times, so each average equals the value passed in. The record's
    // id 3 is what shows up as "stream_id" in the event.
    void samples(int count, int codec, int64_t decodeMs, int64_t renderMs = 4, int decodeType = 1) {
        _perf_info_t r{};
        r.id = 3;
        r.codec = codec;
        r.decode_render_mesh = decodeType;
        r.dts0_dts1 = decodeMs;
        r.dts1_pts0 = renderMs;
        for (int i = 0; i < count; ++i) m_tuning->onPerfData(&r, 8000000, 60, 5, 300, 40);
    }

    std::shared_ptr<MemoryLocalConfig> m_config = std::make_shared<MemoryLocalConfig>();
    RecordingReport m_report;
    CountingPerfDebugger m_debugger;
    std::vector<std::vector<uint8_t>> m_sent;
    std::vector<int> m_hints;
    std::vector<int32_t> m_streamDecode;
    bool m_sendOk = true;
    bool m_h265 = false;
    // Declared last and so destroyed first: its hooks capture the fixture and point at the report
    // and capture above.
    std::unique_ptr<VideoAutoTuning> m_tuning;
};

TEST_F(AutoTuningTest, OverBudgetAsksForALighterStreamEveryThirtyCountingSamples) {
    samples(58, 1, 16);  // 29 warm-up samples, then 29 summed
    EXPECT_TRUE(m_sent.empty());
    // The 59th sample completes the first sum of 30 and triggers the check. At 60 fps the H.264
    // budget is 1000 / 66 = 15.15 ms, so an average of 16 is over it.
    samples(1, 1, 16);
    ASSERT_EQ(m_sent.size(), 1u);
    const auto& f = m_sent[0];
    ASSERT_EQ(f.size(), kAutoTuningRequestLength);
    EXPECT_EQ(u32(f, 0), 0x19901113u);
    EXPECT_EQ(u32(f, 4), 1u);
    EXPECT_EQ(u32(f, 8), 36u);
    // Layout checked from here: type at 12, sub-type at 16, body length at 18, the 8-byte body at
    // 20 to 27, and an 8-byte trailer from 28 that repeats the total length of 36.
    EXPECT_EQ(u32(f, 12), 3u);
    EXPECT_EQ(u16(f, 16), 7);
    EXPECT_EQ(u16(f, 18), 8);
    EXPECT_EQ(f[20], 1);
    EXPECT_EQ(f[21], 1);
    // 1000 / 16 = 62 frames a second would be more than the stream's 60.
    EXPECT_EQ(u16(f, 22), 60);
    EXPECT_EQ(u32(f, 24), 0u);
    EXPECT_EQ(u32(f, 28), 36u);
    EXPECT_EQ(u32(f, 32), 0x20200413u);

    ASSERT_EQ(m_report.events.size(), 1u);
    EXPECT_EQ(m_report.events[0].first, "EVENT_SWITCH_CODEC");
    // The whole map is compared, so an extra or missing parameter fails as well as a wrong value.
    const std::map<std::string, std::string> expected = {
        {"stream_id", "3"},      {"src_codec", "1"},      {"dst_codec", "1"},  {"width", "1920"},
        {"height", "1080"},      {"decode_avg", "16"},    {"render_avg", "4"}, {"fps", "60"},
        {"seconds_count", "30"}, {"request_result", "1"},
    };
    EXPECT_EQ(m_report.events[0].second, expected);
    EXPECT_FALSE(m_tuning->settled());

    // After a check only the sum starts again, not the warm-up, so the next request comes after 30
    // samples rather than 59.
    samples(29, 1, 16);
    EXPECT_EQ(m_sent.size(), 1u);
    samples(1, 1, 16);
    EXPECT_EQ(m_sent.size(), 2u);  // the check repeats
    // 58 + 1 + 29 + 1 = 89: warm-up records are also written to the capture and passed to the rate
    // control's streams.
    EXPECT_EQ(m_debugger.writes, 89);
    EXPECT_EQ(m_streamDecode.size(), 89u);
    EXPECT_EQ(m_streamDecode.back(), 16);
}

TEST_F(AutoTuningTest, EvaluationOutcomes) {
    // An empty optional means that no request, notice or event may appear. Budgets at 60 fps are
    // 15.15 ms for H.264 and 1000 / 78 = 12.8 ms for H.265. The requested rate is 1000 / decode
    // time, capped at the stream's 60: 45 ms gives 22 and 200 ms gives 5. The H.265 notice carries
    // the uncapped 1000 / 16 = 62. A test decode time of 100 replaces the measured 5 and gives 10.
    const struct {
        const char* name;
        int codec;
        int64_t decodeMs;
        int testDecodeMs;
        bool adaptive;
        bool sendOk;
        std::optional<uint16_t> requestFps;
        std::optional<int> hint;
        std::optional<std::string> requestResult;
        bool settled;
    } cases[] = {
        {"H.264 just over its 15 ms budget", 1, 16, 0, true, true, 60, std::nullopt, "1", false},
        {"H.264 within budget", 1, 15, 0, true, true, std::nullopt, std::nullopt, std::nullopt, true},
        {"H.265 over its 12 ms budget", 2, 16, 0, true, true, 60, 62, "1", false},
        {"H.265 within budget", 2, 12, 0, true, true, std::nullopt, std::nullopt, std::nullopt, true},
        {"slow decoder samples count", 1, 45, 0, true, true, 22, std::nullopt, "1", false},
        {"very slow decoder", 1, 200, 0, true, true, 5, std::nullopt, "1", false},
        {"test decode time forces the slow path", 1, 5, 100, true, true, 10, std::nullopt, "1", false},
        {"adaptive off: logged only", 1, 16, 0, false, true, std::nullopt, std::nullopt, std::nullopt, false},
        {"send failure reported", 1, 16, 0, true, false, 60, std::nullopt, "0", false},
    };
    for (const auto& c : cases) {
        m_sent.clear();
        m_hints.clear();
        m_report.events.clear();
        m_sendOk = c.sendOk;
        build();
        // build() has already opened the session with the test decode time off; this second open
        // puts in the row's value and clears the counters before any sample arrives.
        m_tuning->open(1920, 1080, 60, c.testDecodeMs);
        m_tuning->setAdaptiveVideo(c.adaptive);
        samples(59, c.codec, c.decodeMs);
        // Asserted rather than expected, because the next check indexes the first element.
        ASSERT_EQ(m_sent.size(), c.requestFps ? 1u : 0u) << c.name;
        if (c.requestFps) {
            EXPECT_EQ(u16(m_sent[0], 22), *c.requestFps) << c.name;
        }
        ASSERT_EQ(m_hints.size(), c.hint ? 1u : 0u) << c.name;
        if (c.hint) {
            EXPECT_EQ(m_hints[0], *c.hint) << c.name;
        }
        ASSERT_EQ(m_report.events.size(), c.requestResult ? 1u : 0u) << c.name;
        if (c.requestResult) {
            EXPECT_EQ(m_report.events[0].second.at("request_result"), *c.requestResult) << c.name;
        }
        EXPECT_EQ(m_tuning->settled(), c.settled) << c.name;
    }
}

TEST_F(AutoTuningTest, UnderBudgetStoresTheRecommendationAndSettles) {
    // The session's picture is larger and its preferred rate higher than this recommendation, so
    // the samples count.
    m_config->recommended = {1280, 720};
    m_config->recommendedFps = 30;
    m_config->codec = 1;
    m_config->decodeType = 1;
    build();
    ASSERT_TRUE(m_tuning->recommendation().present);
    samples(59, 1, 10);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_TRUE(m_tuning->settled());
    EXPECT_EQ(m_config->recommended, (Resolution{1920, 1080}));
    EXPECT_EQ(m_config->recommendedFps, 60u);
    EXPECT_EQ(m_config->codec, 1u);
    EXPECT_EQ(m_config->decodeType, 1u);

    // Settled: the current settings are the recommendation, nothing counts.
    samples(200, 1, 30);
    EXPECT_TRUE(m_sent.empty());
    // A new preferred rate unsettles; the warm-up is not repeated.
    m_config->preferredFps = 90;
    // Exactly 30 are needed, which also shows that the 200 settled samples added nothing to the
    // sum; leftovers would have brought the request forward.
    samples(29, 1, 30);
    EXPECT_TRUE(m_sent.empty());
    samples(1, 1, 30);
    ASSERT_EQ(m_sent.size(), 1u);
    // 1000 / 30 = 33, already below 60, so the cap plays no part.
    EXPECT_EQ(u16(m_sent[0], 22), 33);
}

TEST_F(AutoTuningTest, SamplesThatDoNotCount) {
    // The current settings already are the recommendation.
    m_config->recommended = {1920, 1080};
    // Rate, picture, codec and decode type all match what samples() feeds, leaving no reason for a
    // sample to count.
    m_config->recommendedFps = 60;
    m_config->codec = 1;
    m_config->decodeType = 1;
    build();
    samples(100, 1, 30);
    EXPECT_TRUE(m_sent.empty());
    // A heavier codec than recommended counts.
    samples(59, 2, 30);
    EXPECT_EQ(m_sent.size(), 1u);

    // No codec yet, or no preferred rate: nothing but the capture.
    m_sent.clear();
    // With no recommendation every usable sample would count, so only the missing codec, and then
    // the zero preferred rate, can hold the requests back.
    m_config->recommended = {};
    build();
    samples(100, 0, 30);
    m_config->preferredFps = 0;
    samples(100, 1, 30);
    EXPECT_TRUE(m_sent.empty());
    // Records that do not count for tuning still reach the capture: 100 + 59 + 200 = 359.
    EXPECT_EQ(m_debugger.writes, 100 + 59 + 200);

    // Without the performance capture the tuning is off altogether.
    m_config->preferredFps = 60;
    build(false);
    samples(100, 1, 30);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(m_debugger.writes, 359);
    // Passes if a null record returns without crashing; no capture is attached at this point.
    m_tuning->onPerfData(nullptr, 0, 0, 0, 0, 0);
}

TEST_F(AutoTuningTest, ServerReplyAndFormatChange) {
    samples(1, 1, 10, 4, 2);                                           // current decode type 2
    const uint8_t fastest[8] = {30, 0, 1, 2, 0x00, 0x05, 0xD0, 0x02};  // 30 fps, fastest, H.265, 1280 x 720
    // Values are little-endian: 00 05 is 0x0500 = 1280 and D0 02 is 0x02D0 = 720. The reply has no
    // decode type, so the recommendation takes the 2 from the record fed above.
    m_tuning->parseControlVideoAutoTuning(fastest, 8);
    EXPECT_EQ(m_tuning->fps(), 30);
    EXPECT_EQ(m_config->preferredFps, 30u);
    EXPECT_EQ(m_config->preferred, (Resolution{1280, 720}));
    const auto rec = m_tuning->recommendation();
    EXPECT_TRUE(rec.present);
    EXPECT_EQ(rec.width, 1280);
    EXPECT_EQ(rec.fps, 30);
    EXPECT_EQ(rec.codec, 2);
    EXPECT_EQ(rec.decodeType, 2);
    EXPECT_EQ(m_config->recommended, (Resolution{1280, 720}));

    // 1920 x 1080 at 60 fps with the fastest flag at 0: the session's rate follows the reply, but
    // the recommendation stays.
    const uint8_t plain[8] = {60, 0, 0, 1, 0x80, 0x07, 0x38, 0x04};
    m_tuning->parseControlVideoAutoTuning(plain, 8);
    EXPECT_EQ(m_tuning->fps(), 60);
    EXPECT_EQ(m_tuning->recommendation().fps, 30);  // not the fastest: kept
    // One byte short of the 8-byte body, then a null body with a valid length; both have to be
    // ignored.
    m_tuning->parseControlVideoAutoTuning(plain, 7);
    m_tuning->parseControlVideoAutoTuning(nullptr, 8);

    m_tuning->onFormatChange(1, 2560, 1440);
    EXPECT_EQ(m_tuning->width(), 2560);
    // A format change made by the decoder also becomes the game's preferred resolution.
    EXPECT_EQ(m_config->preferred, (Resolution{2560, 1440}));
    EXPECT_FALSE(m_tuning->settled());
}

TEST_F(AutoTuningTest, H265Support) {
    // Hardware decoding is required, and a stored recommendation can still veto it: codec 1 counts
    // against H.265 only when a recommendation exists, which is the difference between the second
    // and last rows.
    const struct {
        bool hardware;
        bool recommendation;
        uint32_t recommendedCodec;
        bool supported;
    } cases[] = {
        {false, false, 1, false},
        {true, false, 1, true},
        {true, true, 2, true},
        {true, true, 1, false},
    };
    for (const auto& c : cases) {
        m_h265 = c.hardware;
        // Only the resolution marks a recommendation as present here; the recommended rate stays 0
        // in each row.
        m_config->recommended = c.recommendation ? Resolution{1920, 1080} : Resolution{};
        m_config->codec = c.recommendedCodec;
        build();
        EXPECT_EQ(m_tuning->IsSupportH265(), c.supported)
            << c.hardware << c.recommendation << c.recommendedCodec;
    }
}

}  // namespace
}  // namespace cg::client::game
