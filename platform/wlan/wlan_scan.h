#pragma once

// WLAN access points as the kernel's nl80211 interface reports them: the
// last scan results of every station interface, with the one the machine is
// associated with marked.
//
// Threads: any; each call opens and closes its own netlink socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::platform {

// Numbering of BSS and PHY types used in the access-point facts.
constexpr int kBssTypeInfrastructure = 1;
constexpr int kBssTypeIndependent = 2;
constexpr int kPhyTypeOfdm = 4;    // 802.11a
constexpr int kPhyTypeHrDsss = 5;  // 802.11b
constexpr int kPhyTypeErp = 6;     // 802.11g
constexpr int kPhyTypeHt = 7;      // 802.11n
constexpr int kPhyTypeVht = 8;     // 802.11ac
constexpr int kPhyTypeHe = 10;     // 802.11ax

struct WlanBss {
    uint8_t bssid[6] = {};
    std::string ssid;  // name bytes as sent; empty for a hidden network
    int bssType = kBssTypeInfrastructure;
    int phyType = 0;
    int rssiDbm = 0;      // received signal strength
    int linkQuality = 0;  // 0..100, linear from -100 dBm (0) to -50 dBm (100)
    uint16_t capability = 0;
    uint32_t centerFrequencyKhz = 0;
    std::vector<uint8_t> rates;  // supported rates in 500 kbit/s units, top bit marks a basic rate
    bool associated = false;
};

// Fills ssid, rates and phyType from a BSS's information elements (bytes from
// the air: every element is checked against the buffer's end).
void parseInformationElements(const uint8_t* data, size_t size, WlanBss* bss);

// Link quality of a signal strength, as above.
int linkQualityFromDbm(int dbm);

// Scan results of all station interfaces; nullopt when nl80211 is not there
// (no WLAN driver, or netlink refused).
std::optional<std::vector<WlanBss>> readWlanScan();

}  // namespace morva::platform
