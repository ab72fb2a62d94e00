#pragma once

#include <atomic>
#include <cstdint>

#include "brisel-sdk/base/brisel_timer.h"
#include "brisel-sdk/qos/rate_control.h"
#include "brisel-sdk/session/ac_protocol_adapter.h"
#include "brisel-sdk/session/multi_channel_checker.h"
#include "brisel-sdk/session/stream_session.h"

// The small objects through which the stream protocol, the rate controller,
// the rate-control timer and the second-channel checker reach their stream
// session. The session owns each and hands out weak pointers only. The adapter
// and rate-controller listeners are called from inside the session's own work
// and hold a plain pointer; the timer delegate and the checker callback are
// entered from posted tasks and hold the session weakly (set by the open), so
// a late call finds nobody. Every call runs on the input/output thread.

namespace brisel {

class StreamSession::ACProtocolAdapterListener : public IACProtocolAdapterListener {
public:
    explicit ACProtocolAdapterListener(StreamSession* session) : m_session(session) {}
    void detach() { m_session = nullptr; }

    int onSendData(int channel, const uint8_t* data, uint32_t length) override;
    int onRecvSegmentAck(int channel, int rtt) override;
    int onRecvKeepAliveAck(int channel, int rtt) override;
    void onSegmentSendDone(uint16_t channel, const ACSegmentSendRecord& record) override;

private:
    StreamSession* m_session;
};

class StreamSession::RateControlListener : public IRateControlListener {
public:
    explicit RateControlListener(StreamSession* session) : m_session(session) {}
    void detach() { m_session = nullptr; }

    void onRetranData(int channel, int reason) override;
    void onChangeSendChannel(int from, int to, int reason) override;
    void onSendRateChanged(int channel, int oldRate, int newRate, int reason) override;
    void onEnterDiscard(int value) override;
    void onRequestCheck(int64_t delayMs, int reason) override;
    void onRequestHeartBeat(int channel, int reason) override;

private:
    StreamSession* m_session;
};

class StreamSession::RateControlTimerDelegate : public BriselTimer::Delegate {
public:
    void setSession(std::weak_ptr<MultiChannelSession> session) { m_session = std::move(session); }

    // Reason of the next check, stored by onRequestCheck.
    void setReason(int reason) { m_reason = reason; }
    int reason() const { return m_reason; }
    void onTimer() override;

private:
    std::weak_ptr<MultiChannelSession> m_session;
    int m_reason = 0;
};

class StreamSession::MultiChannelCheckerCallback : public IMultiChannelCheckerCallback {
public:
    void setSession(std::weak_ptr<MultiChannelSession> session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = std::move(session);
    }
    void onCheckResult(std::string proxyAddress, int64_t netId, bool mobile) override;

private:
    std::mutex m_mutex;  // the open sets the session on the caller's thread
    std::weak_ptr<MultiChannelSession> m_session;
};

}  // namespace brisel
