#pragma once

#include <cstddef>
#include <cstdint>

// The statistics record that a multi-channel session keeps for its whole life
// and its listener.
//
// The record is copied out whole through getInfo (288 bytes, the field
// offsets below are part of that contract; the host is little-endian). Byte
// and packet counts are cumulative since the session was made; times are
// transport milliseconds (brisel::nowMicros() / 1000).

struct SessionStat {
    // Summed at close and at the first error over the connections then in the map.
    uint64_t bytesSent;        // 0
    uint64_t bytesRecv;        // 8
    int32_t pktSent;           // 16
    int32_t pktRecv;           // 20
    uint64_t fixedBytesSent;   // 24
    uint64_t fixedBytesRecv;   // 32
    int32_t fixedPktSent;      // 40
    int32_t fixedPktRecv;      // 44
    uint64_t mobileBytesSent;  // 48
    uint64_t mobileBytesRecv;  // 56

    // Written by the tick: what the connections in the map had sent and
    // received so far, at the last tick that saw traffic of that kind.
    uint64_t tickMobileBytesSent;  // 64
    uint64_t tickFixedBytesSent;   // 72
    uint64_t tickMobileBytesRecv;  // 80
    uint64_t tickFixedBytesRecv;   // 88

    int32_t mobilePktSent;  // 96
    int32_t mobilePktRecv;  // 100

    int32_t connectionsOpened;       // 104
    int32_t deliveryChannelChanges;  // 108 ("change")
    int32_t reserved112;             // 112
    // 0 none, 1 TCP, 2 reliable datagram, 3 second channel failed ("multi").
    int32_t secondChannel;          // 116
    int32_t pktRetransmitted;       // 120, connection monitor 8 summed
    int32_t pktEarlyRetransmitted;  // 124, connection monitor 9 summed

    // Written by the stream session from its protocol's delivery figures.
    int32_t keyGroupsDelivered;        // 128
    int32_t droppableGroupsDelivered;  // 132
    int32_t lateSegments;              // 136
    int32_t skippedGroups;             // 140, downstream groups passed over undelivered
    int64_t msFirstDeliver;            // 144
    int64_t msLastDeliver;             // 152
    int64_t msDeliverElapsed;          // 160, last minus first deliver time
    uint64_t msIntervalsAbove50;       // 168, sum of deliver intervals above 50 ms
    uint64_t msIntervalsAbove100;      // 176
    uint64_t msIntervalsAbove200;      // 184
    int32_t finishGroupId;             // 192 ("gid")
    int32_t reserved196;               // 196

    // Derived by each statistics print from the figures above.
    int64_t msPeriod;                // 200, delivery time elapsed since the previous print
    float pctShutter50;              // 208, share of the period in intervals above 50 ms
    float pctShutter100;             // 212
    float pctShutter200;             // 216
    int32_t reserved220;             // 220
    uint64_t prevIntervalsAbove50;   // 224, msIntervalsAbove50 at the previous print
    uint64_t prevIntervalsAbove100;  // 232
    uint64_t prevIntervalsAbove200;  // 240
    int64_t prevDeliverElapsed;      // 248
    int32_t prevGroupsDelivered;     // 256
    int32_t fps;                     // 260, groups delivered per second over the period

    // 0 from construction, 1 after open; set by the session's integer
    // parameter 14. Reported error codes are moved by it (see
    // MultiChannelSession::callbackError).
    int32_t runMode;         // 264
    int32_t reserved268;     // 268
    int64_t msRunModeOther;  // 272, when the run mode was last set to a value other than 1
    int64_t msRunModeOne;    // 280, when the session was opened or the run mode set to 1
};

static_assert(sizeof(SessionStat) == 288, "SessionStat is copied out as 288 bytes");
static_assert(offsetof(SessionStat, mobilePktSent) == 96, "SessionStat layout");
static_assert(offsetof(SessionStat, pktRetransmitted) == 120, "SessionStat layout");
static_assert(offsetof(SessionStat, msFirstDeliver) == 144, "SessionStat layout");
static_assert(offsetof(SessionStat, finishGroupId) == 192, "SessionStat layout");
static_assert(offsetof(SessionStat, msPeriod) == 200, "SessionStat layout");
static_assert(offsetof(SessionStat, prevIntervalsAbove50) == 224, "SessionStat layout");
static_assert(offsetof(SessionStat, fps) == 260, "SessionStat layout");
static_assert(offsetof(SessionStat, runMode) == 264, "SessionStat layout");
static_assert(offsetof(SessionStat, msRunModeOne) == 280, "SessionStat layout");

namespace brisel {

// The derived figures of one statistics print: period, the three shutter
// shares and fps, each measured since the previous print; the previous-print
// snapshots move on. A period of 0 or below keeps the earlier shares and fps.
// Then the run mode rule: in run mode 0, more than 15000 ms after
// msRunModeOther the run mode becomes 2. Returns the run time to log, in ms:
// since msRunModeOne in run mode 1, since msRunModeOther otherwise.
int64_t sessionStatUpdatePeriod(SessionStat* stat, int64_t nowMs);

// A connection is mobile when its network type (connection setting 5) is 2 to 5.
inline bool isMobileNetworkType(int networkType) { return networkType >= 2 && networkType <= 5; }

}  // namespace brisel

// Receives the statistics of a session (set with setStatListener). The traffic
// reports arrive on the callback thread at every tick; the record at close and
// at the first error, on the thread that ends the session (input/output).
class ISessionStatListener {
public:
    virtual ~ISessionStatListener() = default;
    // Cumulative bytes of the mobile connections currently in the map.
    virtual void onMobileTraffic(uint64_t bytesSent, uint64_t bytesReceived) = 0;
    // The same for the fixed connections.
    virtual void onFixedTraffic(uint64_t bytesSent, uint64_t bytesReceived) = 0;
    // The record, valid during the call only.
    virtual void onSessionStat(const SessionStat* stat) = 0;
};
