#pragma once

#include <cstdint>

namespace brisel {

// What the dual-channel control knows of one channel. Times are transport
// milliseconds; 65535 in a round-trip field means no sample yet.
struct QosInfo {
    static constexpr int kNoRtt = 65535;

    int channelId = 0;
    int keepAliveRtt = kNoRtt;       // ms, last key 13
    int keepAliveRttMin = kNoRtt;    // ms, smallest key 13
    int64_t keepAliveSampleMs = 0;   // when the last key 13 came; 0 = never
    int64_t keepAliveSilenceMs = 0;  // now - keepAliveSampleMs at the last round-trip check
    bool heartbeatRequested = false;
    int segmentRtt = kNoRtt;       // ms, last key 14
    int segmentRttMin = kNoRtt;    // ms, smallest key 14
    int64_t segmentSampleMs = 0;   // when the last key 14 came; 0 = never
    int64_t segmentSilenceMs = 0;  // now - segmentSampleMs at the last round-trip check
    int segmentSamples = 0;        // key 14 count since the last comparison or double-state entry
    int networkType = 0;           // 2 to 5: mobile
    int64_t bytesReceived = 0;     // key 16
    int64_t bytesSent = 0;         // key 17
    int slowSegmentCount = 0;      // too-slow segment round trips seen in the single state

    bool isMobile() const { return networkType >= 2 && networkType <= 5; }
};

}  // namespace brisel
