#include "gamelink/measure/adapt_frame_rate_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "gamelink/measure/fake_global_config.h"

namespace cg::client::game {
namespace {

using testing::FakeGlobalConfig;

const std::string kDevice7 = "7f0000000000000000000000000000aa";

std::shared_ptr<FakeGlobalConfig> config(int32_t afrRate, std::string lowest = "") {
    auto c = std::make_shared<FakeGlobalConfig>();
    c->adaptFpsRate = afrRate;
    c->gameLowestFps = std::move(lowest);
    return c;
}

TEST(AdaptFrameRate, SteadyStreamGoldenSequence) {
    // 16 ms between frames, 1 ms decode, from the initial statistics.
    const struct {
        int computed;  // the estimator's unrounded rate
        int proposal;  // 60 fps session, lowest 30
    } golden[] = {{3, 30},  {4, 30},  {7, 30},  {10, 30}, {15, 30},  {21, 30},  {30, 30},
                  {41, 40}, {55, 55}, {73, 60}, {95, 60}, {121, 60}, {152, 60}, {187, 60}};
    AdaptFrameRateController afr(60, kDevice7, "g1", config(100));
    ASSERT_TRUE(afr.enabled());
    ASSERT_EQ(afr.lowestRate(), 30);
    afr.setDecodeDuration(1);
    for (size_t i = 0; i < std::size(golden); ++i) {
        _frame_info_t r{};
        r.arrival_interval = 16;
        EXPECT_EQ(afr.computeFrameRate(&r), golden[i].proposal) << "frame " << i + 1;
        EXPECT_EQ(r.adapt_frame_rate, golden[i].proposal) << "frame " << i + 1;
    }
    QueuingDynamicsBasedController q;
    q.setServiceSample(1);
    for (size_t i = 0; i < std::size(golden); ++i)
        EXPECT_EQ(q.computeRate(16), golden[i].computed) << "frame " << i + 1;
}

TEST(AdaptFrameRate, RoundingAndBounds) {
    // A long steady stream computes far above the highest rate, so the
    // proposal is the highest rate rounded down to a multiple of 5.
    const struct {
        int highest;
        std::string lowest;
        int expectedLowest;
        int steady;  // proposal once the estimator is far above the highest rate
    } cases[] = {
        {60, "", 30, 60},       {57, "", 30, 55},  // 57 -> 55
        {54, "", 30, 50},                          // 54 -> 50
        {24, "", 24, 24},                          // the lowest rate (30) never exceeds a 24 fps stream
        {60, "g1:45,", 45, 60},
    };
    for (const auto& c : cases) {
        AdaptFrameRateController afr(c.highest, kDevice7, "g1", config(100, c.lowest));
        EXPECT_EQ(afr.lowestRate(), c.expectedLowest) << c.highest;
        afr.setDecodeDuration(1);
        _frame_info_t r{};
        r.arrival_interval = 16;
        int p = 0;
        for (int i = 0; i < 40; ++i) p = afr.computeFrameRate(&r);
        EXPECT_EQ(p, c.steady) << c.highest;
        EXPECT_LE(p, c.highest) << c.highest;
    }
    // Early frames of the sequence compute 12 and less: the lowest rate.
    AdaptFrameRateController early(60, kDevice7, "g1", config(100));
    early.setDecodeDuration(1);
    _frame_info_t r{};
    r.arrival_interval = 16;
    EXPECT_EQ(early.computeFrameRate(&r), 30);
}

TEST(AdaptFrameRate, SlowDecodeSamplesLeaveTheServiceStatistics) {
    // 50 ms and 500 ms alike leave the service mean at its initial 1/60 s;
    // 49 ms moves it.
    QueuingDynamicsBasedController at50, at500, at49;
    at50.setServiceSample(50);
    at500.setServiceSample(500);
    at49.setServiceSample(49);
    const int unchanged[] = {1, 2, 2, 2, 2}, moved[] = {1, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(at50.computeRate(16), unchanged[i]) << i;
        EXPECT_EQ(at500.computeRate(16), unchanged[i]) << i;
        EXPECT_EQ(at49.computeRate(16), moved[i]) << i;
    }
}

TEST(AdaptFrameRate, SwitchedOffProposesTheSessionRate) {
    AdaptFrameRateController afr(48, kDevice7, "g1", config(0));
    EXPECT_FALSE(afr.enabled());
    _frame_info_t r{};
    r.arrival_interval = 16;
    r.adapt_frame_rate = -7;
    EXPECT_EQ(afr.computeFrameRate(&r), 48);
    EXPECT_EQ(r.adapt_frame_rate, -7);  // not written
    AdaptFrameRateController none(48, kDevice7, "g1", nullptr);
    EXPECT_FALSE(none.enabled());
    EXPECT_EQ(none.lowestRate(), 30);
}

TEST(AdaptFrameRate, DeviceSelection) {
    const struct {
        int32_t rate;
        char first;
        bool selected;
    } cases[] = {
        {0, '0', false}, {50, '7', true},  {50, '8', false}, {100, 'f', true}, {6, '0', false},
        {7, '0', true},  {94, 'f', false}, {-1, 'f', true},  {1, '0', false},
    };
    for (const auto& c : cases) {
        const std::string id = std::string(1, c.first) + "0000000000000000000000000000000";
        EXPECT_EQ(isDeviceSelected(c.rate, id), c.selected) << c.rate << " " << c.first;
    }
}

TEST(AdaptFrameRate, LowestFpsList) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"g0:50,g1:40,", 40},  {"g0:50,g1:40", 40},  // the last entry needs no trailing comma
        {"g1:40", 40},         {"bad,g1:40,", -1},   // an entry without a colon ends the search
        {"g10:25,g1:40,", 40}, {"g:40,", -1},       {"g1: 35 fps,", 35}, {"g1:fast,", -1}, {"", -1},
        {"g0:50,,g1:40", -1},  // an empty entry has no colon
    };
    for (const auto& c : cases) EXPECT_EQ(lowestFpsFromList(c.text, "g1"), c.expected) << c.text;

    AdaptFrameRateController afr(60, kDevice7, "g1", config(100, "g0:50,g1:40"));
    EXPECT_EQ(afr.lowestRate(), 40);
    AdaptFrameRateController none(60, kDevice7, "g1", config(100, "g0:50,"));
    EXPECT_EQ(none.lowestRate(), 30);
}

}  // namespace
}  // namespace cg::client::game
