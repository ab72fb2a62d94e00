/*
 * Checks the functions that turn measured network values, settings and a bit-rate limit list into
 * the figures of a session. Each test fills a fake storage with setting strings, calls the
 * function and compares the result, mostly through tables whose case name is printed on failure.
 * The functions take everything as arguments, so no test depends on another or on any order. The
 * limit list at the top is shared by the tests and never modified.
 */
#include "gamelink/measure/network_limits.h"

#include <gtest/gtest.h>

#include "gamelink/measure/fake_storage.h"

namespace cg::client::game {
namespace {

using cg::client::config::BitrateLimit;
using testing::FakeStorage;

// The built-in list of the cloud configuration, largest first.
const std::vector<BitrateLimit> kLimits = {
    {8294400, 40000000}, {3686400, 35000000}, {2073600, 30000000}, {921600, 20000000}};

// The expected values pin the order of the steps: the ratio is applied before the cap. Measured
// 50,000,000 times 0.8 is 40,000,000, which the cap cuts to 32,000,000; capping first would give
// 25,600,000. The ratio touches the download only, so an upload of 5,000,000 stays as it is. A
// complete override skips ratio, caps and floor altogether. The 32-bit case uses 4294967297, which
// is 2^32 + 1 and so keeps 1.
TEST(NetworkLimits, EffectiveFiguresFromMeasuredValuesAndSettings) {
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        NetworkFigures measured;
        NetworkFigures effective;
    } cases[] = {
        {"net-test override taken as it stands",
         {{"game:net_test_download", "50000000"},
          {"game:net_test_upload", "10000000"},
          {"game:net_test_latency", "1"}},
         {1, 1, 100},
         {50000000, 10000000, 1}},
        {"measured, default ratio, caps and floor", {}, {50000000, 10000000, 1}, {32000000, 8000000, 3}},
        {"measured under the caps", {}, {20000000, 5000000, 40}, {16000000, 5000000, 40}},
        {"ratio above 100 acts as 100",
         {{"game:bandwidth_ratio", "150"}},
         {20000000, 0, 9},
         {20000000, 0, 9}},
        {"ratio 0 acts as absent", {{"game:bandwidth_ratio", "0"}}, {20000000, 0, 9}, {16000000, 0, 9}},
        {"ratio 50", {{"game:bandwidth_ratio", "50"}}, {20000000, 0, 9}, {10000000, 0, 9}},
        {"override incomplete: measured values rule",
         {{"game:net_test_download", "50000000"},
          {"game:net_test_upload", "0"},
          {"game:net_test_latency", "1"}},
         {10000000, 1000000, 5},
         {8000000, 1000000, 5}},
        {"never measured", {}, {0, 0, 0}, {0, 0, 3}},
        {"download beyond 32 bits is capped, not wrapped",
         {{"game:bandwidth_ratio", "100"}},
         {int64_t(1) << 40, 0, 9},
         {32000000, 0, 9}},
        {"override keeps its low 32 bits",
         {{"game:net_test_download", "4294967297"},
          {"game:net_test_upload", "2"},
          {"game:net_test_latency", "3"}},
         {},
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        // A fresh storage for each case keeps the settings of one row from leaking into the next.
        FakeStorage storage(c.settings);
        // The 77 is an arbitrary marker: with launch mode 0 it must come back untouched even
        // though a limit list is passed.
        const NetworkSettings s = loadNetworkSettings(&storage, c.measured, 1280, 720, 60, 0, 77, &kLimits);
        EXPECT_EQ(s.effective.download, c.effective.download) << c.name;
        EXPECT_EQ(s.effective.upload, c.effective.upload) << c.name;
        EXPECT_EQ(s.effective.latency, c.effective.latency) << c.name;
        EXPECT_EQ(s.launchParam, 77) << c.name << ": launch mode 0 keeps its parameter";
    }
}

// Each dimension is judged by itself: the valid width is taken although the height and frame rate
// beside it are rejected.
TEST(NetworkLimits, LocalOverridesOfTheVideoSize) {
    FakeStorage storage({{"game:width", "1920"}, {"game:height", "0"}, {"game:fps", "-30"}});
    const NetworkSettings s = loadNetworkSettings(&storage, {}, 1280, 720, 60, 0, 0, nullptr);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 720);  // 0 and below are ignored
    EXPECT_EQ(s.fps, 60);
}

// 1920 x 1080 is 2,073,600 pixels, exactly the third entry, so an equal pixel count must count as
// covered. 7680 x 4320 is 33,177,600 pixels, beyond the largest entry, so the download passes
// unlimited.
TEST(NetworkLimits, LaunchBitRateUsesTheSmallestCoveringEntry) {
    // The same entries in reverse order, to show that the result does not depend on how the list
    // is sorted.
    const std::vector<BitrateLimit> ascending(kLimits.rbegin(), kLimits.rend());
    const struct {
        const char* name;
        int width, height;
        int64_t download;
        const std::vector<BitrateLimit>* limits;
        uint32_t expected;
    } cases[] = {
        {"1080p, download above its limit: the 1080p limit, not 4K", 1920, 1080, 50000000, &kLimits,
         30000000},
        {"1080p, same with the list ascending", 1920, 1080, 50000000, &ascending, 30000000},
        {"1080p, download under the limit", 1920, 1080, 25000000, &kLimits, 25000000},
        {"720p", 1280, 720, 50000000, &kLimits, 20000000},
        {"4K", 3840, 2160, 50000000, &kLimits, 40000000},
        {"1440p", 2560, 1440, 50000000, &kLimits, 35000000},
        {"larger than every entry", 7680, 4320, 50000000, &kLimits, 50000000},
        {"no game configuration", 1920, 1080, 50000000, nullptr, 50000000},
        {"negative download gives the limit", 1920, 1080, -1, &kLimits, 30000000},
        {"negative download, no entry", 7680, 4320, -1, &kLimits, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(getBandwidthLimit(c.width, c.height, c.download, c.limits), c.expected) << c.name;

    // Equal pixel counts: the first in list order.
    const std::vector<BitrateLimit> twins = {{2073600, 11}, {2073600, 22}};
    // The download lies far above both bitrates, so the result shows which of the twin entries was
    // picked.
    EXPECT_EQ(getBandwidthLimit(1920, 1080, 50000000, &twins), 11u);

    // Launch modes 1 and 2 announce it from the effective download.
    for (int mode : {1, 2}) {
        // The storage is empty, so the default ratio applies: 50,000,000 becomes 40,000,000, then
        // 32,000,000 by the cap. The passed parameter 5 must be replaced.
        FakeStorage storage;
        const NetworkSettings s =
            loadNetworkSettings(&storage, {50000000, 0, 0}, 1920, 1080, 60, mode, 5, &kLimits);
        EXPECT_EQ(s.launchParam, 30000000) << mode;  // 32,000,000 effective, 1080p limit 30,000,000
    }
}

TEST(NetworkLimits, NetTestResultAndQoSCycles) {
    // Each figure is clamped on its own; the two negative ones do not disturb the upload.
    const NetworkFigures f = netTestResult(-5, 7, -1);
    EXPECT_EQ(f.download, 0);
    EXPECT_EQ(f.upload, 7);
    EXPECT_EQ(f.latency, 0);

    FakeStorage storage({{"QoS:AnalyzeCycle", "0"}, {"QoS:RptCycle", "5000"}});
    EXPECT_EQ(qosCycleSetting(&storage, "QoS:AnalyzeCycle"), 16);
    EXPECT_EQ(qosCycleSetting(&storage, "QoS:RptCycle"), 5000);
    // An absent key must stay distinguishable from a stored 0, which gives 16 above.
    FakeStorage empty;
    EXPECT_FALSE(qosCycleSetting(&empty, "QoS:AnalyzeCycle").has_value());
}

}  // namespace
}  // namespace cg::client::game
