#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "brisel-sdk/qos/qos_info.h"
#include "brisel-sdk/qos/rate_control.h"

namespace brisel {

// The dual-channel control: decides from per-channel round trips whether the
// stream goes out on one channel (single state) or on all of them (double
// state), which channel is the single send channel, and when a channel should
// be asked for a keep-alive. It paces nothing.
//
// Single state: data on the current send channel. A second too-slow segment
// round trip on it, or unacknowledged upstream data older than
// min(minimum segment rtt + 50, 100) ms at a periodic check, enters the double
// state: everything unacknowledged is resent on all channels and new frames go
// to all of them; nothing is decided for 5000 ms. Every 14th periodic check
// (about 210 ms with the 15 ms loop) compares the first two channels and may
// return to the single state on the better one, after which nothing is decided
// for 200 ms. A mobile channel is never chosen, and once a mobile channel has
// sent more than 100 MiB the single state stays where it is.
//
// Threads: all calls on the input/output network thread; no lock. The
// listener is called synchronously from checkState.
class DoubleControl : public IRateControl {
public:
    enum State : int { kStateSingle = 1, kStateDouble = 2 };

    // Reasons of the transitions and keep-alive requests this controller makes.
    enum Reason : int {
        kReasonSegmentRttTooLong = 6,
        kReasonMobileTrafficLimit = 7,
        kReasonTooFewChannels = 8,
        kReasonChannelRemoved = 11,
        kReasonCurrentChannelRemoved = 12,
        kReasonCacheDataTooOld = 13,
        kReasonNoKeepAliveSample = 14,
        kReasonBothSilent = 15,
        kReasonCompare = 16,
        kReasonCompareSimilar = 17,
        kReasonCompareMuchFaster = 18,
        kReasonBothSilentLong = 19,
        kReasonCompareSampled = 20,
    };

    static constexpr int64_t kRecheckDelayMs = 15;
    static constexpr int kCompareEveryChecks = 14;
    static constexpr int64_t kQuietAfterDoubleMs = 5000;
    static constexpr int64_t kQuietAfterSingleMs = 200;
    static constexpr int64_t kMobileTrafficLimitBytes = 104857600;  // 100 MiB

    // Transport milliseconds.
    using Clock = std::function<int64_t()>;

    // Reads the transport clock.
    DoubleControl();
    // Reads `nowMs` instead (tests drive time by hand).
    explicit DoubleControl(Clock nowMs);
    ~DoubleControl() override;

    void setListener(const std::shared_ptr<IRateControlListener>& listener) override;
    void addChannel(int channel, int networkType) override;
    void removeChannel(int channel) override;
    int updateInfo(int channel, int key, int64_t value) override;
    int checkState(int channel, int reason) override;
    int checkSendState(int channel, int length, int frameType) override;

    int state() const { return m_state; }
    int currentSendChannel() const { return m_currentSendChannel; }

private:
    using InfoPtr = std::shared_ptr<QosInfo>;

    InfoPtr find(int channel) const;
    void changeState(int state, int channel, int reason);
    bool checkSingle(int channel, int reason);
    bool checkDouble(int reason);
    bool checkSegmentAck(QosInfo& info, int channel);
    bool checkMobileTrafficLimit(QosInfo& info);
    void timerCheckRtt(QosInfo& info, int64_t nowMs);
    void requestHeartBeat(QosInfo& info, int reason);
    bool isProtectWithSegRtt(const QosInfo& info) const;
    bool isProtectWithKeepAliveRtt(const QosInfo& info, int64_t limitMs) const;
    int compareChannels(QosInfo& a, QosInfo& b, int& reason);
    int chooseChannel(const QosInfo& current, const QosInfo& candidate, int& reason) const;

    Clock m_nowMs;
    bool m_checkScheduled = false;    // the 15 ms re-check loop runs
    int64_t m_oldestUnackedTsMs = 0;  // key 19; 0 = no upstream group stored yet
    int m_oldestUnackedGroup = 0;     // key 20
    int m_nextGroup = 0;              // key 21
    int m_checkCount = 0;             // periodic checks in the double state
    int m_lastDeliveryChannel = 0;    // key 18
    int m_firstChannel = 0;           // the channel added to an empty map
    int m_currentSendChannel = 0;
    std::unordered_map<int, InfoPtr> m_channels;
    std::weak_ptr<IRateControlListener> m_listener;
    bool m_keepAliveCheckOn = false;  // key 22
    int m_state = kStateSingle;
    int64_t m_quietUntilMs = 0;  // no decision before this time
    bool m_mobileLimitReached = false;
};

}  // namespace brisel
