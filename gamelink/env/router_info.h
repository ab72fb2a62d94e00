#pragma once

// The access-point snapshot and the connected WLAN's centre frequency, from
// nl80211 scan results.

#include <cstdint>
#include <string>
#include <vector>

#include "gamelink/env/info.h"
#include "platform/wlan/wlan_scan.h"

namespace cg::client::env {

// One entry per BSSID, in scan order (a later entry of the same BSSID
// overwrites its properties). "wlanSignalQuality" is the best link quality
// among the scanned access points of the same name, present when one exists.
RouterInfoMap buildRouterInfo(const std::vector<morva::platform::WlanBss>& scan);

// For each connected network name: the "ulChCenterFrequency" of the first
// snapshot entry (in key order) with that "dot11Ssid"; a later name overrides
// an earlier result; 0 when nothing matches.
int32_t connectedCenterFrequency(const RouterInfoMap& snapshot,
                                 const std::vector<std::string>& connectedSsids);

}  // namespace cg::client::env
