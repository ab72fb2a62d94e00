/*
 * Checks the snapshot's texts and the frequency lookup on small hand-made scans. The lookup test
 * feeds on buildRouterInfo's own output, so it also depends on the key format and on the name
 * given to hidden networks.
 */
#include "gamelink/env/router_info.h"

#include <gtest/gtest.h>

namespace cg::client::env {
namespace {

using morva::platform::WlanBss;

// Builds one scan result from the values a test varies and fixes the rest. The address must fit
// the bssid array, as the copy does not check its length.
WlanBss bss(std::initializer_list<uint8_t> bssid, const char* ssid, uint32_t khz, int quality,
            std::vector<uint8_t> rates = {}) {
    WlanBss b;
    std::copy(bssid.begin(), bssid.end(), b.bssid);
    b.ssid = ssid;
    b.centerFrequencyKhz = khz;
    b.linkQuality = quality;
    // Derived from the quality, so 80 gives 80 / 2 - 100 = -60, the "-60" expected below.
    b.rssiDbm = quality / 2 - 100;
    // The leading zero is there to show that the hex text is not padded: "431" is expected.
    b.capability = 0x0431;
    b.phyType = 7;
    b.rates = std::move(rates);
    return b;
}

TEST(RouterInfo, OneEntryPerAccessPointKeyedByBssid) {
    // The weaker "home" access point comes first, so its expected quality of 90 holds only if the
    // whole scan is read before entries are written.
    const auto map =
        buildRouterInfo({bss({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, "home", 2437000, 80, {0x82, 0x0B, 0x6C}),
                         bss({0xf4, 0x00, 0x00, 0x00, 0x00, 0x01}, "home", 5180000, 90),
                         bss({0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, "", 2412000, 40)});
    ASSERT_EQ(map.size(), 3u);
    const auto& first = map.at("001a2b3c4d5e");
    EXPECT_EQ(first.at("dot11Ssid"), "home");
    // The helper does not set bssType, so this is the default of WlanBss.
    EXPECT_EQ(first.at("dot11BssType"), "1");
    EXPECT_EQ(first.at("dot11BssPhyType"), "7");
    EXPECT_EQ(first.at("lRssi"), "-60");
    EXPECT_EQ(first.at("uLinkQuality"), "80");
    EXPECT_EQ(first.at("usCapabilityInformation"), "431");
    EXPECT_EQ(first.at("ulChCenterFrequency"), "2437000");
    // Basic rate 1 Mbit/s (0x82), 5.5 Mbit/s truncated, 54 Mbit/s.
    EXPECT_EQ(first.at("wlanRateSet"), "1 5 54");
    // The network's quality is that of its best access point.
    EXPECT_EQ(first.at("wlanSignalQuality"), "90");

    const auto& hidden = map.at("000000000002");
    EXPECT_EQ(hidden.at("dot11Ssid"), "Hide-Network");
    EXPECT_EQ(hidden.at("wlanRateSet"), "");
    // The key must be absent, not empty or zero.
    EXPECT_EQ(hidden.count("wlanSignalQuality"), 0u);
}

TEST(RouterInfo, ConnectedFrequencyComesFromTheFirstEntryOfThatName) {
    // The "office" address ending in 9 is scanned before the one ending in 3, but sorts after it,
    // so scan order and key order would give different frequencies.
    const auto map = buildRouterInfo({bss({0, 0, 0, 0, 0, 9}, "office", 5500000, 50),
                                      bss({0, 0, 0, 0, 0, 3}, "office", 2462000, 70),
                                      bss({0, 0, 0, 0, 0, 5}, "cafe", 2412000, 70)});
    const struct {
        std::vector<std::string> connected;
        int32_t khz;
    } cases[] = {
        {{"office"}, 2462000},  // key order, not scan order
        {{"cafe"}, 2412000},
        {{"office", "cafe"}, 2412000},  // the later network overrides
        {{"joined later"}, 0},
        {{""}, 0},  // a hidden network cannot match
        {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(connectedCenterFrequency(map, c.connected), c.khz);
    // An empty snapshot gives 0 even for a name that is connected.
    EXPECT_EQ(connectedCenterFrequency({}, {"office"}), 0);
}

}  // namespace
}  // namespace cg::client::env
