#pragma once

// The stutter report event of one closed interval (event 20305, second id
// 0, third id 4) with its fields in the order the reporter's schema lists
// them.

#include <cstdint>
#include <memory>
#include <string>

#include "gamelink/measure/qos_analyzer.h"
#include "outside/statsrelay/statsrelay.h"

namespace cg::client::game {

// What processIntervalData computes when an interval closes. Periods are in
// record order: pts_ets, ets_dts, dts_sts, rtt, rts_rts0, rts0_dts0,
// dts0_dts1, dts1_pts0, total (ms).
struct StutterStats {
    uint32_t stutterRate = 0;     // percent of the interval spent in stutter gaps
    uint32_t stutterRate10k = 0;  // the same per ten thousand
    uint32_t decodeRenderMesh = 0;
    uint64_t bytesPerSecond = 0;
    uint64_t lostClientQueue = 0;          // status 1
    uint64_t lostNonClient = 0;            // status 2
    uint64_t lostClientNonDecodable = 0;   // status 3
    uint64_t lostClientNonRenderable = 0;  // status 4
    uint64_t stutterFrames = 0;
    uint64_t fps = 0;
    uint64_t averages[9] = {};  // over the tenth of good frames with the largest total
    uint64_t maxima[9] = {};
    uint64_t mpts0 = 0;  // the closing frame's presentation second, rounded
    uint64_t firstIndex = 0;
    uint64_t frameCount = 0;
    uint64_t firstPts0 = 0;  // reference client time
    uint64_t firstPts = 0;   // reference server time
};

class CGQoSRptEvtFactory {
public:
    // Null without statistics. `clientVersion` is version name + " " +
    // version number, `timeS` the event's time.
    static std::shared_ptr<CfVaultRptNameSpace::CfVaultRptEvent> CreateFrameStutterRptEvt(
        const QoSIdentity& identity, const std::string& clientVersion, int64_t timeS,
        const StutterStats* stats);
};

}  // namespace cg::client::game
