/*
 * Feeds synthetic frame records to the stutter analyser and checks what it counts, when an
 * interval closes and what the event and analytics text hold. Stream tests go through init and
 * analyze by way of runStream, so intervals close by themselves; classification tests call
 * processFrameData and processIntervalData directly and choose the closing record. Expected rates
 * and averages are whole numbers, cut off rather than rounded.
 */
#include "gamelink/measure/qos_stutter_analyze.h"

#include <gtest/gtest.h>

#include <map>

#include "gamelink/measure/qos_test_support.h"

namespace cg::client::game {
namespace {

using testing::RecordingSinks;
using testing::streamFrame;

// The map keeps one value per name, so a repeated name would show only its last value; the field
// count is therefore checked on e.fields itself.
std::map<std::string, std::string> fieldsOf(const CfVaultRptNameSpace::CfVaultRptEvent& e) {
    std::map<std::string, std::string> m;
    for (const auto& f : e.fields) m[f->name()] = f->valueText();
    return m;
}

// Frames 0 .. count-1 of the synthetic stream with a client-queue loss at
// 100, a render failure at 200 and frame 300 presented 100 ms late with a
// slow decode.
std::vector<std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent>> runStream(CGQoSStutterAnalyze* a,
                                                                             int64_t count) {
    std::vector<std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent>> events;
    for (int64_t i = 0; i < count; ++i) {
        _frame_info_t r = streamFrame(i, i == 100 ? 1 : i == 200 ? 4 : 0);
        // Only pts0 moves, not rts or pts, so the client delay grows by 100 ms, past the 50 ms
        // allowance. The presentation gap after frame 299 becomes 16 + 100 = 116 ms, and the total
        // of 500 puts this frame among the tenth used for the averages.
        if (i == 300) {
            r.pts0 += 100;
            r.dts0_dts1 = 40;
            r.total = 500;
        }
        // init takes the first record once, before that same record is analysed.
        if (i == 0) a->init(&r);
        if (auto e = a->analyze(&r)) events.push_back(e);
    }
    return events;
}

TEST(StutterAnalysis, OneEventPerSixtySecondsOfPresentation) {
    const struct {
        int64_t seconds;
        size_t events;
    } cases[] = {{59, 0}, {61, 1}, {121, 2}};
    for (const auto& c : cases) {
        RecordingSinks sinks;
        CGQoSStutterAnalyze analyzer(sinks.sinks());
        // Integer division gives the frame count. 59 s makes 3687 frames, the last 3686 x 16 =
        // 58976 ms after the first, short of 60000; 61 s makes 3812 and passes frame 3750, at
        // exactly 60000 ms; 121 s makes 7562, enough for a second interval.
        const auto events = runStream(&analyzer, c.seconds * 1000 / 16);
        EXPECT_EQ(events.size(), c.events) << c.seconds << " s";
        EXPECT_EQ(sinks.analytics().size(), c.events) << c.seconds << " s";
    }
}

TEST(StutterAnalysis, EventFieldsOfOneInterval) {
    RecordingSinks sinks;
    CGQoSStutterAnalyze analyzer(sinks.sinks());
    analyzer.identity = {"10.0.0.2", "127.0.0.1", "10.0.0.9", "4242", "t-7", "g1", "2"};
    const auto events = runStream(&analyzer, 61 * 1000 / 16);
    ASSERT_EQ(events.size(), 1u);
    const auto& e = *events[0];
    EXPECT_EQ(e.eventId, 20305);
    EXPECT_EQ(e.secondId, 0);
    EXPECT_EQ(e.thirdId, 4);
    EXPECT_EQ(e.time, 1234);
    ASSERT_EQ(e.fields.size(), 45u);

    // The interval: frames 0 .. 3750 (pts0 60000 ms after the first).
    const std::map<std::string, std::string> expected = {
        {"client_ip", "10.0.0.2"},
        {"proxy_ip", "127.0.0.1"},
        {"cgs_ip", "10.0.0.9"},
        {"process_id", "4242"},
        {"thread_id", "t-7"},
        {"game_id", "g1"},
        {"client_nettype", "2"},
        {"client_ver", "2.1.0 2100"},
        // Stutter after the loss (gap 32 ms) and at the late frame (116 ms).
        {"stutter_rate", "0"},
        {"stutter_rate_10k", "24"},  // 148 / 60000 x 10000
        {"decode_render_mesh", "2"},
        {"lost_client_queue", "1"},
        {"lost_non_client", "0"},
        {"lost_client_non_dec", "0"},  // names are cut to 19 characters
        {"lost_client_non_ren", "1"},
        {"stutter_frame_count", "2"},
        {"fps", "62"},         // (3751 - 2) / 60 s
        {"bitrate", "62516"},  // 3,751,000 bytes / 60 s
        {"first_frame_index", "500"},
        {"first_pts0", "50005"},
        {"first_pts", "1000"},
        {"frame_count", "3751"},
        // Averages over the tenth (374) of the 3749 good frames with the
        // largest total: the late frame and the 373 latest.
        {"pts_ets_avg", "1"},
        {"rtt_avg", "2"},
        {"dts0_dts1_avg", "3"},  // (40 + 373 x 3) / 374
        {"mpts0", "110"},        // (110025 + 500) / 1000
        {"ts_total_avg", "11"},  // (500 + 373 x 10) / 374
        {"dts0_dts1_max", "40"},
        {"ts_total_max", "500"},
        {"rtt_max", "2"},
        {"stream_id", "1"},
        {"codec_type", "1"},
        {"width", "1920"},
        {"height", "1080"},
    };
    const auto fields = fieldsOf(e);
    for (const auto& [name, value] : expected) {
        // Checked first because at() throws for an absent name. Fields outside the expected map
        // are covered only by the field count.
        ASSERT_TRUE(fields.count(name)) << name;
        EXPECT_EQ(fields.at(name), value) << name;
    }

    const auto analytics = sinks.analytics();
    ASSERT_EQ(analytics.size(), 1u);
    EXPECT_EQ(analytics[0].first, "EVENT_ANALYZE_STUTTER");
    const std::string& text = analytics[0].second;
    EXPECT_EQ(text.rfind("ana_client_ip=10.0.0.2&ana_proxy_ip=127.0.0.1&", 0), 0u) << text;
    EXPECT_NE(text.find("&ana_stutter_frame_count=2&"), std::string::npos) << text;
    // The expected tail is 16 characters long; matching it also shows that no separator follows
    // the last pair.
    EXPECT_EQ(text.substr(text.size() - 16), "&ana_height=1080") << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 44);
}

TEST(StutterAnalysis, AnalyticsTextEncodesValuesThatWouldSplitItsPairs) {
    RecordingSinks sinks;
    CGQoSStutterAnalyze analyzer(sinks.sinks());
    // Left raw, the '&' and '=' in the game id would read as a further pair. The text carries them
    // as %26 and %3D and a space as '+', while the event's own client_ver field, checked in the
    // test above, keeps its plain space.
    analyzer.identity = {"10.0.0.2", "127.0.0.1", "10.0.0.9", "4242", "t-7", "g&1=x y", "2"};
    ASSERT_EQ(runStream(&analyzer, 61 * 1000 / 16).size(), 1u);
    const auto analytics = sinks.analytics();
    ASSERT_EQ(analytics.size(), 1u);
    const std::string& text = analytics[0].second;
    EXPECT_NE(text.find("&ana_game_id=g%261%3Dx+y&"), std::string::npos) << text;
    EXPECT_NE(text.find("&ana_client_ver=2.1.0+2100&"), std::string::npos) << text;
    // Still one '&' between each two of the 45 pairs.
    EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 44);
}

TEST(StutterAnalysis, WhichGoodFramesStutter) {
    // Each case: records after a first good frame (i = 0); per record the
    // status and how much later than steady it is presented (ms).
    struct Step {
        int loss;
        int64_t late;
    };
    // The excess in the case names includes the stream's steady 20 ms from rts to pts0: 30 ms late
    // gives 50, the last smooth value, and 31 gives 51. In the last case the two frames are
    // presented at 50341 and 50157 ms; the second has an excess of 120 but lies before the last
    // good frame, so only the first counts.
    const struct {
        const char* name;
        std::vector<Step> steps;
        uint64_t stutterFrames;
    } cases[] = {
        {"steady", {{0, 0}, {0, 0}}, 0},
        {"excess 50 is smooth", {{0, 30}}, 0},
        {"excess 51 stutters", {{0, 31}}, 1},
        {"good after a loss outside the client", {{2, 0}, {0, 0}}, 1},
        {"good after a client-queue drop", {{1, 0}, {0, 0}}, 1},
        {"good after a decode failure", {{3, 0}, {0, 0}}, 1},
        {"late good after a render failure is smooth", {{4, 0}, {0, 200}}, 0},
        {"render failure then a drop", {{4, 0}, {1, 0}, {0, 0}}, 1},
        {"late but before the last good frame: not counted", {{0, 300}, {0, 100}}, 1},
    };
    for (const auto& c : cases) {
        RecordingSinks sinks;
        CGQoSStutterAnalyze analyzer(sinks.sinks());
        bool lost = false;
        _frame_info_t first = streamFrame(0);
        ASSERT_TRUE(analyzer.processFrameData(&first, &lost));
        int64_t i = 1;
        for (const Step& s : c.steps) {
            _frame_info_t r = streamFrame(i++, s.loss);
            r.pts0 += s.late;
            ASSERT_TRUE(analyzer.processFrameData(&r, &lost));
            EXPECT_EQ(lost, s.loss != 0) << c.name;
        }
        StutterStats stats;
        // Passed only to processIntervalData, so it marks the interval's end without being
        // classified itself.
        const _frame_info_t closing = streamFrame(i);
        ASSERT_TRUE(analyzer.processIntervalData(&closing, &stats)) << c.name;
        EXPECT_EQ(stats.stutterFrames, c.stutterFrames) << c.name;
    }
}

TEST(StutterAnalysis, FewGoodFramesGiveZeroAveragesAndKeepMaxima) {
    RecordingSinks sinks;
    CGQoSStutterAnalyze analyzer(sinks.sinks());
    bool lost = false;
    // A tenth of nine frames is 0 in whole numbers, so no frame enters the averages. The maxima
    // still see all nine: the slowest dts0_dts1 is 5 + 8 = 13.
    for (int64_t i = 0; i < 9; ++i) {
        _frame_info_t r = streamFrame(i);
        r.dts0_dts1 = 5 + i;
        analyzer.processFrameData(&r, &lost);
    }
    StutterStats stats;
    const _frame_info_t closing = streamFrame(9);
    ASSERT_TRUE(analyzer.processIntervalData(&closing, &stats));
    EXPECT_EQ(stats.averages[6], 0u);
    EXPECT_EQ(stats.averages[8], 0u);
    EXPECT_EQ(stats.maxima[6], 13u);
    EXPECT_FALSE(analyzer.processFrameData(nullptr, &lost));
    EXPECT_FALSE(analyzer.processIntervalData(nullptr, &stats));
    // A closing frame at the interval's start has no length.
    CGQoSStutterAnalyze fresh(sinks.sinks());
    const _frame_info_t only = streamFrame(0);
    fresh.processFrameData(&only, &lost);
    EXPECT_FALSE(fresh.processIntervalData(&only, &stats));
}

// The limits 200, 41 and 33 are inclusive. Each slow case passes one of them by one (201, 42, 34)
// and keeps the other two low, so a failure points to a single comparison.
TEST(StutterAnalysis, UnsmoothFrames) {
    const struct {
        const char* name;
        int loss;
        int64_t total, etsDts, decode;
        bool unsmooth;
    } cases[] = {
        {"smooth at the limits", 0, 200, 41, 33, false},
        {"lost", 2, 10, 1, 1, true},
        {"slow in total", 0, 201, 1, 1, true},
        {"slow on the server", 0, 10, 42, 1, true},
        {"slow decode", 0, 10, 1, 34, true},
    };
    for (const auto& c : cases) {
        _frame_info_t r{};
        r.loss = c.loss;
        r.total = c.total;
        r.ets_dts = c.etsDts;
        r.dts0_dts1 = c.decode;
        EXPECT_EQ(isUnsmoothFrame(&r), c.unsmooth) << c.name;
    }
    EXPECT_FALSE(isUnsmoothFrame(nullptr));
}

}  // namespace
}  // namespace cg::client::game
