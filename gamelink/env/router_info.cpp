/*
 * Turns scan results into a map of text properties per access point, and looks up the frequency of
 * connected networks in that map. The snapshot takes two passes, because an entry carries the best
 * quality of its whole network, which is known only after the full scan has been read. The lookup
 * compares names and reads the frequency back from its text.
 */
#include "gamelink/env/router_info.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace cg::client::env {

using morva::platform::WlanBss;

RouterInfoMap buildRouterInfo(const std::vector<WlanBss>& scan) {
    // Available networks by name and their signal quality (the best BSS).
    std::map<std::string, int> networks;
    // For "home" seen with 80 and then 90, the stored 80 is raised to 90, and both entries later
    // show 90.
    for (const WlanBss& bss : scan) {
        auto [it, inserted] = networks.emplace(bss.ssid, bss.linkQuality);
        if (!inserted && bss.linkQuality > it->second) it->second = bss.linkQuality;
    }

    RouterInfoMap map;
    char text[32];
    for (const WlanBss& bss : scan) {
        uint64_t key = 0;
        // Shifts the bytes in, first byte highest. The zero padding below keeps leading zero
        // bytes, so keys have equal width and sort by address: 00 1a 2b 3c 4d 5e becomes
        // "001a2b3c4d5e".
        for (uint8_t byte : bss.bssid) key = key << 8 | byte;
        std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(key));
        auto& entry = map[text];
        entry["dot11Ssid"] = bss.ssid.empty() ? std::string("Hide-Network") : bss.ssid;
        entry["dot11BssType"] = std::to_string(bss.bssType);
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(bss.phyType));
        entry["dot11BssPhyType"] = text;
        entry["lRssi"] = std::to_string(bss.rssiDbm);
        entry["uLinkQuality"] = std::to_string(bss.linkQuality);
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(bss.capability));
        entry["usCapabilityInformation"] = text;
        entry["ulChCenterFrequency"] = std::to_string(bss.centerFrequencyKhz);
        std::string rates;
        for (uint8_t rate : bss.rates) {
            if (!rates.empty()) rates += ' ';
            // The top bit is the basic-rate flag and the rest counts half Mbit/s: 0x96 masks to 22
            // and gives 11. Halves are cut off.
            rates += std::to_string(static_cast<int>((rate & 0x7F) * 0.5));
        }
        entry["wlanRateSet"] = rates;
        // Hidden networks were collected under the empty name but are looked up as "Hide-Network",
        // so they do not find their own quality.
        const auto network = networks.find(entry["dot11Ssid"]);
        if (network != networks.end()) entry["wlanSignalQuality"] = std::to_string(network->second);
    }
    return map;
}

int32_t connectedCenterFrequency(const RouterInfoMap& snapshot,
                                 const std::vector<std::string>& connectedSsids) {
    int32_t result = 0;
    for (const std::string& ssid : connectedSsids) {
        // Entries are keyed by BSSID, so a name needs a walk through the map. The break stops at
        // the first entry of that name even if it has no frequency; an earlier result then stands.
        for (const auto& [key, properties] : snapshot) {
            const auto name = properties.find("dot11Ssid");
            if (name == properties.end() || name->second != ssid) continue;
            const auto frequency = properties.find("ulChCenterFrequency");
            if (frequency != properties.end())
                result = static_cast<int32_t>(std::strtol(frequency->second.c_str(), nullptr, 10));
            break;
        }
    }
    return result;
}

}  // namespace cg::client::env
