/*
 * Checks the information-element parser and the dBm conversion against tables of inputs and
 * expected results, then calls the real scan once on the host. Parser cases are raw bytes laid out
 * as id, length and payload, and each one compares the name, the rates and the PHY type.
 */
#include "platform/wlan/wlan_scan.h"

#include <gtest/gtest.h>

namespace morva::platform {
namespace {

TEST(WlanScan, InformationElementsGiveNameRatesAndPhy) {
    // Where a buffer carries elements of two generations the newer one must win: the 11ac case
    // holds both 45 and 191 and expects VHT, not HT.
    const struct {
        const char* name;
        uint32_t khz;
        std::vector<uint8_t> ies;
        const char* ssid;
        std::vector<uint8_t> rates;
        int phy;
    } cases[] = {
        {"11b",
         2412000,
         {0, 3, 'a', 'b', 'c', 1, 4, 0x82, 0x84, 0x8B, 0x96},
         "abc",
         {0x82, 0x84, 0x8B, 0x96},
         kPhyTypeHrDsss},
        {"11g with extended rates",
         2437000,
         {0, 1, 'g', 1, 2, 0x82, 0x0C, 50, 2, 0x30, 0x6C},
         "g",
         {0x82, 0x0C, 0x30, 0x6C},
         kPhyTypeErp},
        {"11a", 5180000, {1, 1, 0x8C}, "", {0x8C}, kPhyTypeOfdm},
        {"11n", 2412000, {45, 2, 0, 0}, "", {}, kPhyTypeHt},
        {"11ac", 5180000, {45, 0, 191, 0}, "", {}, kPhyTypeVht},
        {"11ax", 5180000, {191, 0, 255, 2, 35, 0}, "", {}, kPhyTypeHe},
        {"hidden", 2412000, {0, 0, 1, 1, 0x02}, "", {0x02}, kPhyTypeHrDsss},
        // An element running past the end stops the walk; what came before stays.
        {"truncated", 2412000, {0, 2, 'o', 'k', 1, 9, 0x02}, "ok", {}, kPhyTypeHrDsss},
        {"name over 32 bytes",
         2412000,
         [] {
             // 33 name bytes behind a 2-byte header make 35, so the element fits its buffer and
             // only the 32-byte name limit can reject it.
             std::vector<uint8_t> v{0, 33};
             v.resize(35, 'x');
             return v;
         }(),
         "",
         {},
         kPhyTypeHrDsss},
    };
    for (const auto& c : cases) {
        WlanBss bss;
        bss.centerFrequencyKhz = c.khz;
        parseInformationElements(c.ies.data(), c.ies.size(), &bss);
        EXPECT_EQ(bss.ssid, c.ssid) << c.name;
        EXPECT_EQ(bss.rates, c.rates) << c.name;
        EXPECT_EQ(bss.phyType, c.phy) << c.name;
    }
}

TEST(WlanScan, LinkQualityIsLinearBetweenMinus100AndMinus50) {
    // -75 dBm lies 25 dB above the lower end at 2 points per dB, hence 50; -110 and -20 must
    // clamp.
    const std::pair<int, int> cases[] = {{-110, 0}, {-100, 0}, {-75, 50}, {-50, 100}, {-20, 100}};
    for (const auto& [dbm, quality] : cases) EXPECT_EQ(linkQualityFromDbm(dbm), quality) << dbm;
}

// This machine has no WLAN device: either nl80211 is missing or it lists no
// access point. Both must come back without failing.
TEST(WlanScan, RunsOnAMachineWithoutWlan) {
    const auto scan = readWlanScan();
    if (scan) {
        // An empty list passes too.
        EXPECT_TRUE(
            std::all_of(scan->begin(), scan->end(), [](const WlanBss& b) { return b.rates.size() < 256; }));
    }
}

}  // namespace
}  // namespace morva::platform
