/*
 * Switches the stream between one send channel and all channels, based on per-channel round trips.
 * Callers store measurements with updateInfo and then call checkState, which runs the rules of the
 * present state and, on a periodic check, also looks at the age of unacknowledged data. Every
 * transition goes through changeState, which notifies the listener and starts a quiet period.
 * Periodic checks keep themselves going by asking the listener for the next one while more than
 * one channel exists. In the double state, timerCheckRtt refreshes the silence figures that
 * compareChannels then relies on, so that order must stay.
 */
#include "brisel-sdk/qos/double_control.h"

#include <algorithm>

#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

namespace {

constexpr int64_t kCompareSilenceMs = 630;  // keep-alive silence that makes a channel unfit
constexpr int64_t kLongSilenceMs = 3000;    // beyond it a keep-alive is asked again
constexpr int kSlowSegmentRttMs = 100;      // a segment round trip above it is slow
// Shared by the slow-segment test, the old-data threshold and both fitness tests, so changing it
// shifts all four.
constexpr int kRttRiseMs = 50;              // rise over the minimum that counts as slow
constexpr int64_t kSegmentSilenceMs = 100;  // segment acks older than this make a channel unfit
constexpr int kKeepAliveTooHighMs = 200;    // keep-alive rtt that makes a channel unfit
constexpr int kMuchFasterMs = 100;          // minimum rtt gap that wins a comparison outright
constexpr int kCloseRttMs = 10;             // rtt lead that keeps the current channel
constexpr int kFewerSamples = 5;            // a candidate this far behind in samples is not taken

int64_t transportMillis() { return nowMicros() / 1000; }

}  // namespace

DoubleControl::DoubleControl() : DoubleControl(Clock(transportMillis)) {}

DoubleControl::DoubleControl(Clock nowMs) : m_nowMs(std::move(nowMs)) {}

DoubleControl::~DoubleControl() {
    m_channels.clear();
    m_listener.reset();
}

// Only a weak reference is kept: the caller must keep the listener alive, and once it is gone
// checkState decides nothing.
void DoubleControl::setListener(const std::shared_ptr<IRateControlListener>& listener) {
    m_listener = listener;
}

void DoubleControl::addChannel(int channel, int networkType) {
    // The first channel in an empty map becomes the fallback target, the send channel and the last
    // delivery channel at once. This also happens again if all channels were removed and a new one
    // is added.
    if (m_channels.empty()) {
        m_lastDeliveryChannel = channel;
        m_firstChannel = channel;
        m_currentSendChannel = channel;
    }
    if (m_channels.count(channel) != 0) return;
    auto info = std::make_shared<QosInfo>();
    info->channelId = channel;
    info->networkType = networkType;
    m_channels.emplace(channel, std::move(info));
}

// Drops the record only; the state and the send channel stay as they are. The fallback happens
// when checkState is then called with kRcCheckChannelRemoved, so the two calls belong together in
// this order.
void DoubleControl::removeChannel(int channel) { m_channels.erase(channel); }

DoubleControl::InfoPtr DoubleControl::find(int channel) const {
    auto it = m_channels.find(channel);
    return it == m_channels.end() ? nullptr : it->second;
}

int DoubleControl::updateInfo(int channel, int key, int64_t value) {
    // These keys describe the whole connection, so they are handled before the lookup and work
    // with any channel id, even one that has no record.
    switch (key) {
        case kRcKeyLastDeliveryChannel:
            if (m_lastDeliveryChannel != value) m_lastDeliveryChannel = static_cast<int>(value);
            return 0;
        case kRcKeyOldestUnackedTime:
            m_oldestUnackedTsMs = value;
            return 0;
        case kRcKeyOldestUnackedGroup:
            m_oldestUnackedGroup = static_cast<int>(value);
            return 0;
        case kRcKeyNextGroup:
            m_nextGroup = static_cast<int>(value);
            return 0;
        case kRcKeyKeepAliveCheck:
            m_keepAliveCheckOn = value == 1;
            return 0;
        default:
            break;
    }

    InfoPtr info = find(channel);
    if (!info) return 0;
    switch (key) {
        case kRcKeyKeepAliveRtt:
            info->keepAliveRtt = static_cast<int>(value);
            info->keepAliveRttMin = std::min(info->keepAliveRttMin, info->keepAliveRtt);
            info->keepAliveSampleMs = m_nowMs();
            // An answer has arrived, so requestHeartBeat may ask this channel again.
            info->heartbeatRequested = false;
            return 0;
        case kRcKeySegmentRtt:
            info->segmentRtt = static_cast<int>(value);
            info->segmentRttMin = std::min(info->segmentRttMin, info->segmentRtt);
            info->segmentSampleMs = m_nowMs();
            info->segmentSamples++;
            return 0;
        case kRcKeyBytesReceived:
            info->bytesReceived = value;
            return 0;
        case kRcKeyBytesSent:
            info->bytesSent = value;
            return 0;
        default:
            BRISEL_LOGE("Not support keyType:%d\n", key);
            return -1;
    }
}

void DoubleControl::changeState(int state, int channel, int reason) {
    // Logged before anything is overwritten, because the line shows the old channel and state next
    // to the new ones.
    BRISEL_LOGI("QOSHander [No.%d]=>[No.%d],changeState[%d]=>[%d],reason.%d\n", m_currentSendChannel, channel,
                m_state, state, reason);
    // Set before the listener is called, so a checkSendState made from inside onRetranData already
    // gives the answer for the new state.
    m_state = state;
    if (state == kStateDouble) {
        for (auto& entry : m_channels) {
            // Slow samples from before the switch must not count later: after the return to the
            // single state, two new slow ones are needed to double again.
            entry.second->slowSegmentCount = 0;
            entry.second->segmentSamples = 0;
        }
    }
    std::shared_ptr<IRateControlListener> listener = m_listener.lock();
    if (!listener) return;
    if (state == kStateDouble) {
        m_quietUntilMs = m_nowMs() + kQuietAfterDoubleMs;
        listener->onRetranData(0, reason);
    } else {
        m_quietUntilMs = m_nowMs() + kQuietAfterSingleMs;
        if (channel != m_currentSendChannel) {
            listener->onRetranData(0, reason);
            listener->onChangeSendChannel(m_currentSendChannel, channel, reason);
        }
        // Updated only after the callbacks, since onChangeSendChannel needs the old channel as its
        // origin. If the channel stays the same, nothing is resent.
        m_currentSendChannel = channel;
    }
}

// Returns 1 when the state rules settled the matter, either by a transition or because no decision
// is due now, and 0 otherwise. The old-data rule at the end does not alter that result.
int DoubleControl::checkState(int channel, int reason) {
    std::shared_ptr<IRateControlListener> listener = m_listener.lock();
    if (!listener) return 0;

    if (reason == kRcCheckPeriodic) {
        if (m_channels.size() <= 1) {
            // Clearing the flag lets the loop end here; a later check of another kind starts it
            // again once there are two channels.
            m_checkScheduled = false;
        } else {
            listener->onRequestCheck(kRecheckDelayMs, kRcCheckPeriodic);
            m_checkScheduled = true;
        }
    } else if (!m_checkScheduled && m_channels.size() > 1) {
        listener->onRequestCheck(kRecheckDelayMs, kRcCheckPeriodic);
        m_checkScheduled = true;
    }

    bool done = false;
    if (m_state == kStateSingle) done = checkSingle(channel, reason);
    // Deliberately not an else branch: when checkSingle has just entered the double state, this
    // runs too, and the new quiet period makes it return true without a comparison.
    if (m_state == kStateDouble) done = checkDouble(reason);

    // Old unacknowledged upstream data doubles the stream. Not when nothing was
    // ever stored (time 0), and not once the mobile cap is reached: the double
    // state would send on the mobile channel again.
    if (reason == kRcCheckPeriodic && !done && m_state == kStateSingle && m_oldestUnackedTsMs != 0 &&
        !m_mobileLimitReached) {
        // Without a record for the send channel (it was removed) there is no
        // minimum to go by: the fixed bound alone applies.
        InfoPtr current = find(m_currentSendChannel);
        int minRtt = current ? current->segmentRttMin : QosInfo::kNoRtt;
        // The fixed bound caps the threshold: a minimum of 20 gives 70 ms, while 80 gives min(130,
        // 100) = 100 ms. Widening to 64 bits before adding keeps a very large minimum from
        // overflowing.
        int64_t thresholdMs = std::min<int64_t>(static_cast<int64_t>(minRtt) + kRttRiseMs, kSlowSegmentRttMs);
        int64_t ageMs = m_nowMs() - m_oldestUnackedTsMs;
        if (ageMs > thresholdMs) {
            BRISEL_LOGI("checkCacheDataTs, beyondGid:%d, beyondTime:%lld\n",
                        m_nextGroup - m_oldestUnackedGroup, static_cast<long long>(ageMs));
            changeState(kStateDouble, channel, kReasonCacheDataTooOld);
        }
    }
    return done ? 1 : 0;
}

bool DoubleControl::checkSingle(int channel, int reason) {
    // Must come before the channel count test: removing one of two channels leaves one, and that
    // test would return without moving the stream back to the first channel.
    if (reason == kRcCheckChannelRemoved && channel == m_currentSendChannel && channel != m_firstChannel) {
        changeState(kStateSingle, m_firstChannel, kReasonCurrentChannelRemoved);
        return true;
    }
    if (m_channels.size() <= 1) return true;
    // Only the channel that carries the data can trigger a change here. Returning false leaves the
    // old-data rule in checkState free to run.
    if (channel != m_currentSendChannel) return false;
    if (m_mobileLimitReached) return true;
    if (m_nowMs() < m_quietUntilMs) return true;

    InfoPtr info = find(channel);
    if (!info) return false;
    if (reason == kRcCheckReadDone) {
        if (checkMobileTrafficLimit(*info)) {
            changeState(kStateSingle, m_firstChannel, kReasonMobileTrafficLimit);
            return true;
        }
    } else if (reason == kRcCheckSegmentRtt) {
        return checkSegmentAck(*info, channel);
    }
    return false;
}

// Needs two slow samples since the last entry into the double state: the first is only counted,
// the second doubles the stream. A normal sample in between does not reset the count.
bool DoubleControl::checkSegmentAck(QosInfo& info, int channel) {
    if (info.segmentRtt == QosInfo::kNoRtt) {
        info.slowSegmentCount = 0;
        return false;
    }
    // With a minimum of 20, 70 is still normal and 75 is slow. With a minimum of 90, 101 is slow
    // by the fixed bound although it rose by only 11.
    bool slow = info.segmentRtt > kSlowSegmentRttMs || info.segmentRtt > info.segmentRttMin + kRttRiseMs;
    if (!slow) return false;
    if (info.slowSegmentCount < 1) {
        info.slowSegmentCount = 1;
        return false;
    }
    BRISEL_LOGI("[No.%d] segment_rtt too long:%d, times:%d\n", channel, info.segmentRtt,
                info.slowSegmentCount);
    changeState(kStateDouble, channel, kReasonSegmentRttTooLong);
    return true;
}

bool DoubleControl::checkDouble(int reason) {
    // Tested ahead of the quiet period, so losing a channel ends the double state at once.
    if (reason == kRcCheckChannelRemoved) {
        changeState(kStateSingle, m_firstChannel, kReasonChannelRemoved);
        return true;
    }
    if (m_nowMs() < m_quietUntilMs) return true;
    if (m_channels.size() < 2) {
        changeState(kStateSingle, m_firstChannel, kReasonTooFewChannels);
        return true;
    }
    if (reason != kRcCheckPeriodic) return false;

    // Checks within the quiet period return earlier and are not counted. The counter is never
    // reset, so after an early exit from the double state the next comparison can come after fewer
    // than 14 checks.
    m_checkCount++;
    const bool compare = m_checkCount % kCompareEveryChecks == 0;
    const int64_t nowMs = m_nowMs();
    for (auto& entry : m_channels) {
        // The traffic limit is tested on each periodic check, not just on comparisons.
        if (checkMobileTrafficLimit(*entry.second)) {
            changeState(kStateSingle, m_firstChannel, kReasonMobileTrafficLimit);
            return true;
        }
        if (compare) timerCheckRtt(*entry.second, nowMs);
    }
    if (!compare) return false;

    // The size test above guarantees two entries. The map is unordered, so which channel becomes a
    // or b is not tied to the order of adding.
    auto it = m_channels.begin();
    QosInfo& a = *it->second;
    ++it;
    QosInfo& b = *it->second;
    int chosenReason = kReasonCompare;
    int chosen = compareChannels(a, b, chosenReason);
    // Cleared after each comparison, so the next one weighs only the samples that arrived in
    // between.
    a.segmentSamples = 0;
    b.segmentSamples = 0;
    // Zero means no choice, so channel ids have to be positive to be selectable.
    if (chosen > 0) {
        changeState(kStateSingle, chosen, chosenReason);
        return true;
    }
    return false;
}

// Latches m_mobileLimitReached, which nothing here clears; from then on the single state is not
// left for slow round trips or old data.
bool DoubleControl::checkMobileTrafficLimit(QosInfo& info) {
    if (!info.isMobile() || info.bytesSent <= kMobileTrafficLimitBytes) return false;
    m_mobileLimitReached = true;
    BRISEL_LOGI("[%d] trigger mobile traffic limit, cur_send_traffic:%lld\n", info.channelId,
                static_cast<long long>(info.bytesSent));
    return true;
}

void DoubleControl::timerCheckRtt(QosInfo& info, int64_t nowMs) {
    if (info.segmentSampleMs != 0) {
        // A snapshot taken at comparison time; the fitness tests read this stored value, not the
        // clock.
        info.segmentSilenceMs = nowMs - info.segmentSampleMs;
        BRISEL_LOGD("QOSHandler[No.%d] SegmentAck Info:%lld, segRtt:%d, segRttMin:%d, segAckCount:%d\n",
                    info.channelId, static_cast<long long>(info.segmentSilenceMs), info.segmentRtt,
                    info.segmentRttMin, info.segmentSamples);
    }
    if (info.keepAliveSampleMs != 0) {
        info.keepAliveSilenceMs = nowMs - info.keepAliveSampleMs;
        BRISEL_LOGD("QOSHandler[No.%d] KeepAlive Info:%lld, rtt:%d, rttMin:%d, keepAliveEnable:%d\n",
                    info.channelId, static_cast<long long>(info.keepAliveSilenceMs), info.keepAliveRtt,
                    info.keepAliveRttMin, m_keepAliveCheckOn ? 1 : 0);
    } else {
        requestHeartBeat(info, kReasonNoKeepAliveSample);
    }
}

void DoubleControl::requestHeartBeat(QosInfo& info, int reason) {
    std::shared_ptr<IRateControlListener> listener = m_listener.lock();
    if (!listener) return;
    // One request stays open until a keep-alive sample arrives; only the long-silence reason is
    // sent again regardless.
    if (info.heartbeatRequested && reason != kReasonBothSilentLong) return;
    listener->onRequestHeartBeat(info.channelId, reason);
    info.heartbeatRequested = true;
}

// True means the channel is unfit. Silence of exactly 100 ms or a rise of exactly 50 ms still
// passes.
bool DoubleControl::isProtectWithSegRtt(const QosInfo& info) const {
    if (info.segmentSilenceMs > kSegmentSilenceMs) {
        BRISEL_LOGD("isProtectWithSegRtt:last_timer_check_segment_ack_beyond_time_:%lld\n",
                    static_cast<long long>(info.segmentSilenceMs));
        return true;
    }
    if (info.segmentRtt - info.segmentRttMin > kRttRiseMs) {
        BRISEL_LOGD("isProtectWithSegRtt:cur_segment_ack_rtt_:%d, cur_segment_ack_rtt_min_:%d\n",
                    info.segmentRtt, info.segmentRttMin);
        return true;
    }
    return false;
}

bool DoubleControl::isProtectWithKeepAliveRtt(const QosInfo& info, int64_t limitMs) const {
    if (!m_keepAliveCheckOn) return false;
    // The absolute limit spares the channel that delivered last; the silence and rise tests below
    // still apply to it.
    if (info.channelId != m_lastDeliveryChannel && info.keepAliveRtt > kKeepAliveTooHighMs) {
        BRISEL_LOGD("isProtectWithKeepAliveRtt:cur_keep_alive_rtt_ too large:%d\n", info.keepAliveRtt);
        return true;
    }
    if (info.keepAliveSilenceMs > limitMs) {
        BRISEL_LOGD("isProtectWithKeepAliveRtt:last_timer_check_alive_beyond_time_:%lld\n",
                    static_cast<long long>(info.keepAliveSilenceMs));
        return true;
    }
    if (info.keepAliveRtt - info.keepAliveRttMin > kRttRiseMs) {
        BRISEL_LOGD("isProtectWithKeepAliveRtt:cur_keep_alive_rtt_(%d) > rtt_min(%d)\n", info.keepAliveRtt,
                    info.keepAliveRttMin);
        return true;
    }
    return false;
}

int DoubleControl::compareChannels(QosInfo& a, QosInfo& b, int& reason) {
    // When both channels have been silent this long there is no fresh basis for a choice, so both
    // are asked and the double state stays. If only one is silent, it merely becomes unfit beyond
    // the same limit.
    if (m_keepAliveCheckOn && a.keepAliveSilenceMs >= kCompareSilenceMs &&
        b.keepAliveSilenceMs >= kCompareSilenceMs) {
        requestHeartBeat(a,
                         a.keepAliveSilenceMs <= kLongSilenceMs ? kReasonBothSilent : kReasonBothSilentLong);
        requestHeartBeat(b,
                         b.keepAliveSilenceMs <= kLongSilenceMs ? kReasonBothSilent : kReasonBothSilentLong);
        return 0;
    }
    // Only a fit channel can be the candidate. With both fit, a is tried first and b only if a is
    // turned down; with both unfit the result is 0.
    bool aGood = !isProtectWithSegRtt(a) && !isProtectWithKeepAliveRtt(a, kCompareSilenceMs);
    bool bGood = !isProtectWithSegRtt(b) && !isProtectWithKeepAliveRtt(b, kCompareSilenceMs);
    if (aGood) {
        int r = chooseChannel(b, a, reason);
        if (r > 0) return r;
    }
    if (bGood) {
        int r = chooseChannel(a, b, reason);
        if (r > 0) return r;
    }
    return 0;
}

// Here current is simply the channel compared against, not necessarily the send channel. Returns
// the candidate's id, or 0 to turn it down.
int DoubleControl::chooseChannel(const QosInfo& current, const QosInfo& candidate, int& reason) const {
    if (candidate.isMobile()) return 0;
    // Minimums of 250 against 20 differ by 230, so the candidate wins outright. A candidate whose
    // own minimum is above 100 never does, however large the gap.
    if (candidate.segmentRttMin > kMuchFasterMs ||
        current.segmentRttMin - candidate.segmentRttMin <= kMuchFasterMs) {
        reason = kReasonCompareSimilar;
        bool currentFaster =
            candidate.segmentRtt - current.segmentRtt >= kCloseRttMs ||
            (m_keepAliveCheckOn && candidate.keepAliveRtt - current.keepAliveRtt >= kCloseRttMs);
        if (currentFaster) {
            // Example: current at 75 ms and candidate at 90 ms gives a lead of 15. With 8 samples
            // against 2 the candidate is turned down (6 >= 5); with 2 against 2 it is taken after
            // all.
            if (current.segmentSamples - candidate.segmentSamples >= kFewerSamples) return 0;
            reason = kReasonCompareSampled;
        }
    } else {
        reason = kReasonCompareMuchFaster;
    }
    return candidate.channelId;
}

// The answer depends on the state alone.
int DoubleControl::checkSendState(int channel, int length, int frameType) {
    return m_state == kStateDouble ? kRcSendOnAllChannels : kRcSendOnCurrentChannel;
}

}  // namespace brisel
