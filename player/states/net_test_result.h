#pragma once

// One candidate region of the network test with what was measured for it.
// A plain copyable value; a new one has empty texts, port 0 and every
// figure -1 ("not measured").

#include "morvacommon/regionlist/region_list.h"

#include <cstdint>
#include <string>

struct NetTestResult {
    NetTestResult() = default;
    explicit NetTestResult(const RegionEntry& region)
        : zoneId(region.zoneId), name(region.name), proxyIp(region.proxyIp), proxyPort(region.proxyPort) {}

    // A region known by its id alone (the id is its name too) whose figures
    // were not measured but given: stored from an earlier test, or set in
    // the settings. Each direction's max, min and average are the one figure.
    static NetTestResult withFigures(const std::string& zone, int64_t latencyMs, int64_t downloadBps,
                                     int64_t uploadBps) {
        NetTestResult given;
        given.zoneId = zone;
        given.name = zone;
        given.latency = latencyMs;
        given.dl_max = given.dl_min = given.dl_avg = downloadBps;
        given.ul_max = given.ul_min = given.ul_avg = uploadBps;
        return given;
    }

    // The region, as the region list gave it.
    std::string zoneId;
    std::string name;
    std::string proxyIp;  // target of both tests
    int proxyPort = 0;
    int64_t latency = -1;  // ms
    // The bandwidth test's figures, bit/s (1048576 of them make one Mbps
    // on the dialog).
    int64_t dl_max = -1;
    int64_t dl_min = -1;
    int64_t dl_avg = -1;
    int64_t ul_max = -1;
    int64_t ul_min = -1;
    int64_t ul_avg = -1;
};
