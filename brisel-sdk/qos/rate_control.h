#pragma once

#include <cstdint>
#include <memory>

// The stream session and its rate controller talk through these two
// interfaces. Every call in both directions runs on the input/output network
// thread; neither side takes a lock.

namespace brisel {

// Figures fed through IRateControl::updateInfo. Channel 0 stands for the
// session as a whole (the global keys 18 to 22).
enum RateControlKey : int {
    kRcKeySendQueueBytes = 1,
    kRcKeySackedBytes = 7,
    kRcKeyFirstUnackedSeq = 8,
    kRcKeyNextSeq = 9,
    kRcKeyPacketsInFlight = 10,
    kRcKeySentLength = 11,
    kRcKeySegmentSize = 12,
    kRcKeyKeepAliveRtt = 13,         // ms, from the stream protocol's keep-alive pong
    kRcKeySegmentRtt = 14,           // ms, from the stream protocol's acknowledgement
    kRcKeyBytesReceived = 16,        // connection total, 64-bit
    kRcKeyBytesSent = 17,            // connection total, 64-bit
    kRcKeyLastDeliveryChannel = 18,  // channel of the last delivered group
    kRcKeyOldestUnackedTime = 19,    // ms, first send time of the oldest unacknowledged upstream group
    kRcKeyOldestUnackedGroup = 20,   // its group id
    kRcKeyNextGroup = 21,            // next upstream group id
    kRcKeyKeepAliveCheck = 22,       // 1 turns the keep-alive checks on
};

// Why the session asks IRateControl::checkState to run.
enum RateControlCheckReason : int {
    kRcCheckReadDone = 2,        // after a connection's read batch (keys 16 to 18)
    kRcCheckSegmentRtt = 4,      // after key 14
    kRcCheckSendReport = 7,      // after a segment send report
    kRcCheckPeriodic = 9,        // the re-check timer
    kRcCheckKeepAliveRtt = 10,   // after key 13
    kRcCheckChannelRemoved = 11  // after removeChannel
};

// checkSendState: send the frame on every channel.
constexpr int kRcSendOnAllChannels = 4;
// checkSendState: send the frame on the current send channel only.
constexpr int kRcSendOnCurrentChannel = 1;

// Implemented by the stream session. Rates are kilobits per second.
class IRateControlListener {
public:
    virtual ~IRateControlListener() = default;
    // Resend the unacknowledged upstream data (channel 0: on every channel).
    virtual void onRetranData(int channel, int reason) = 0;
    // Data go on channel `to` from now on.
    virtual void onChangeSendChannel(int from, int to, int reason) = 0;
    virtual void onSendRateChanged(int channel, int oldRate, int newRate, int reason) = 0;
    virtual void onEnterDiscard(int reason) = 0;
    // Run checkState(0, reason) after the delay.
    virtual void onRequestCheck(int64_t delayMs, int reason) = 0;
    // Send a keep-alive on the channel.
    virtual void onRequestHeartBeat(int channel, int reason) = 0;
};

class IRateControl {
public:
    virtual ~IRateControl() = default;
    // Only a weak pointer is kept.
    virtual void setListener(const std::shared_ptr<IRateControlListener>& listener) = 0;
    // networkType: 0 main network, 1 second Wi-Fi, 2 to 5 mobile.
    virtual void addChannel(int channel, int networkType) = 0;
    virtual void removeChannel(int channel) = 0;
    virtual int updateInfo(int channel, int key, int64_t value) = 0;
    virtual int checkState(int channel, int reason) = 0;
    // kRcSendOnAllChannels: send this frame on every channel; any other
    // answer: on the current send channel only.
    virtual int checkSendState(int channel, int length, int frameType) = 0;
};

}  // namespace brisel
