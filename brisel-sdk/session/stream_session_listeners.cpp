/*
 * Carries events from the stream protocol, the rate controller, a timer and the second-channel
 * check into a stream session. Protocol callbacks come with the adapter's channel number, which is
 * translated to a connection id first; round-trip times and send reports then go to the rate
 * controller as updateInfo values followed by one checkState, so the check sees fresh figures. The
 * controller acts back through its own listener, which switches the send channel, retransmits,
 * sends keep-alives or arms the timer whose expiry runs the next check. Once its session is
 * detached or destroyed, a handler does nothing.
 */
#include "brisel-sdk/session/stream_session_listeners.h"

#include <limits>

#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

namespace {

// Keys for setConnectionConfig. The rate controller gets the same round-trip times under its own
// kRcKey values, so the two sets must not be mixed.
constexpr int kKeyAckRtt = 15;
constexpr int kKeyKeepAliveRtt = 16;

// Rate-controller keys fed from a segment send report.
constexpr int kRcKeySentLengthReport = kRcKeySentLength;

// These limits only decide whether a line is logged; a higher value is still passed on. The
// comparison is strict: a segment round trip of 50 is quiet, 51 is logged.
constexpr int kSegmentRttHighMs = 50;
constexpr int kKeepAliveRttHighMs = 100;

// Fields of the BSX engine's statistics record (20 signed 32-bit values).
constexpr int kStatUnacked = 0;
// These are array indices, not byte offsets: index 11 starts at byte 44 of the record.
constexpr int kStatSegmentSize = 11;
constexpr int kStatPacketsInFlight = 12;
constexpr int kStatSackedBytes = 14;
constexpr int kStatSendQueueBytes = 15;
constexpr int kStatWriteSeq = 16;
// Sizes the buffer handed to getMonitorInfo, 20 * 4 = 80 bytes, so every index above must stay
// below it.
constexpr int kStatFields = 20;

}  // namespace

// ---- stream protocol -----------------------------------------------------------------

int StreamSession::ACProtocolAdapterListener::onSendData(int channel, const uint8_t* data, uint32_t length) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return 0;
    const int id = m_session->connIdOfChannel(channel);
    const int r = m_session->sendToConnection(id, data, static_cast<int>(length));
    if (r >= 0 || id == m_session->m_masterId.load()) return r;
    // Only a failure on a channel other than the master gets here. The protocol sees this method's
    // answer instead of the raw error, so the session can decide whether losing an extra channel
    // matters.
    return m_session->onChannelSendFailed(id, r, static_cast<int>(length));
}

int StreamSession::ACProtocolAdapterListener::onRecvSegmentAck(int channel, int rtt) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // While rate control is off the round trip is dropped entirely, not even kept on the
    // connection.
    if (!m_session || !m_session->m_rateControlActive.load()) return 0;
    channel = m_session->connIdOfChannel(channel);
    if (rtt > kSegmentRttHighMs) BRISEL_LOGD("[No.%d] segmentRTT too high, rtt:%d\n", channel, rtt);
    // A connection that is already gone only skips this setting; the controller is still updated
    // below.
    if (std::shared_ptr<Connection> connection = m_session->getConnection(channel))
        connection->setConnectionConfig(kKeyAckRtt, rtt);
    m_session->m_rateControl->updateInfo(channel, kRcKeySegmentRtt, rtt);
    m_session->m_rateControl->checkState(channel, kRcCheckSegmentRtt);
    return 0;
}

int StreamSession::ACProtocolAdapterListener::onRecvKeepAliveAck(int channel, int rtt) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session || !m_session->m_rateControlActive.load()) return 0;
    channel = m_session->connIdOfChannel(channel);
    if (rtt > kKeepAliveRttHighMs) BRISEL_LOGD("[No.%d] keep-alive rtt too high, rtt:%d\n", channel, rtt);
    std::shared_ptr<Connection> connection = m_session->getConnection(channel);
    // Unlike a segment round trip, a keep-alive one is dropped here when its connection is gone,
    // before the controller hears of it.
    if (!connection) return 0;
    connection->setConnectionConfig(kKeyKeepAliveRtt, rtt);
    m_session->m_rateControl->updateInfo(channel, kRcKeyKeepAliveRtt, rtt);
    m_session->m_rateControl->checkState(channel, kRcCheckKeepAliveRtt);
    return 0;
}

// Sorts a finished segment into error, short send and full send. The first two are raised as a
// session error if the connection still exists, are logged either way, and return before the
// controller is touched; only a full send feeds it.
void StreamSession::ACProtocolAdapterListener::onSegmentSendDone(uint16_t channelId,
                                                                 const ACSegmentSendRecord& record) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session || !m_session->m_rateControlActive.load()) return;
    const int channel = m_session->connIdOfChannel(channelId);
    std::shared_ptr<Connection> connection = m_session->getConnection(channel);
    if (record.result != 0) {
        if (connection)
            m_session->innerOnSessionError(connection, record.result, "Error when send segment data");
        BRISEL_LOGE("[No.%d]Fail to send segment data:ts:%lld, Gid.%d, ret.%d, data_len.%lld, send_len.%d\n",
                    channel, static_cast<long long>(record.timestamp), record.groupId, record.result,
                    static_cast<long long>(record.dataLength), record.sentLength);
        return;
    }
    // A result of 0 does not prove that everything went out: 600 of 1000 bytes sent with result 0
    // still ends as kSessionErrPartialSegment.
    if (static_cast<uint64_t>(record.sentLength) != record.dataLength) {
        if (connection)
            m_session->innerOnSessionError(connection, kSessionErrPartialSegment,
                                           "Error when send part of segment data");
        BRISEL_LOGE(
            "[No.%d]Fail to send part of segment data:ts:%lld, Gid.%d, ret.%d, data_len.%lld, send_len.%d\n",
            channel, static_cast<long long>(record.timestamp), record.groupId, record.result,
            static_cast<long long>(record.dataLength), record.sentLength);
        return;
    }
    if (!connection) return;
    int32_t stat[kStatFields] = {};
    // Without engine statistics the whole report is given up: neither the sent length nor the
    // check below reaches the controller.
    if (connection->getMonitorInfo(kMonitorBsxStatistics, stat, sizeof(stat)) != 0) return;
    IRateControl& control = *m_session->m_rateControl;
    control.updateInfo(channel, kRcKeySentLengthReport, record.sentLength);
    // Other frame kinds leave the controller's queue and sequence figures as they were, but still
    // count their sent length and trigger the check.
    if (record.frameKind == 1 || record.frameKind == 2) {
        control.updateInfo(channel, kRcKeySendQueueBytes, stat[kStatSendQueueBytes]);
        control.updateInfo(channel, kRcKeyFirstUnackedSeq, stat[kStatUnacked]);
        control.updateInfo(channel, kRcKeySackedBytes, stat[kStatSackedBytes]);
        control.updateInfo(channel, kRcKeyNextSeq, stat[kStatWriteSeq]);
        control.updateInfo(channel, kRcKeyPacketsInFlight, stat[kStatPacketsInFlight]);
        control.updateInfo(channel, kRcKeySegmentSize, stat[kStatSegmentSize]);
    }
    control.checkState(channel, kRcCheckSendReport);
}

// ---- rate controller -----------------------------------------------------------------

void StreamSession::RateControlListener::onRetranData(int channel, int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return;
    const int r = m_session->m_adapter->retransmit(channel);
    BRISEL_LOGI("[No.%d]onRetranData, reason:%d ret:%d\n", channel, reason, r);
}

void StreamSession::RateControlListener::onChangeSendChannel(int from, int to, int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return;
    BRISEL_LOGI("onChangeSendChannel, No.%d => No.%d, reason.%d\n", from, to, reason);
    // This store is the whole switch: no connection is opened or closed here, and the old channel
    // number serves only the log.
    m_session->m_currentSendChannel.store(to);
}

void StreamSession::RateControlListener::onSendRateChanged(int channel, int oldRate, int newRate,
                                                           int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return;
    // The user's rate-control listener cannot be set in this system.
    BRISEL_LOGI("[No.%d] onSendRateChanged#rate:%d to %d, checkReason.%d\n", channel, oldRate, newRate,
                reason);
}

void StreamSession::RateControlListener::onEnterDiscard(int value) {}

void StreamSession::RateControlListener::onRequestCheck(int64_t delayMs, int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return;
    // The delegate holds a single reason, so a second request before the timer fires replaces the
    // first one's.
    m_session->m_rateControlTimerDelegate->setReason(reason);
    constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
    // Converts milliseconds to microseconds and clamps where the product would overflow: 250
    // becomes 250000, while 9223372036854775 or more becomes the largest int64_t.
    const int64_t micros = delayMs >= kForever / 1000 ? kForever : delayMs * 1000;
    m_session->m_rateControlTimer->arm(micros);
}

void StreamSession::RateControlListener::onRequestHeartBeat(int channel, int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_session) return;
    m_session->m_adapter->sendKeepAlive(channel);
    BRISEL_LOGI("[No.%d] onRequestHeartBeat reason.%d\n", channel, reason);
}

// ---- timer and checker ---------------------------------------------------------------

void StreamSession::RateControlTimerDelegate::onTimer() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    std::shared_ptr<MultiChannelSession> session = m_session.lock();
    // The locked pointer keeps the session alive for the whole call. The cast is unchecked and
    // relies on setSession having been given a StreamSession.
    if (session) static_cast<StreamSession*>(session.get())->onRateControlTimer(m_reason);
}

void StreamSession::MultiChannelCheckerCallback::onCheckResult(std::string proxyAddress, int64_t netId,
                                                               bool mobile) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    std::shared_ptr<MultiChannelSession> session;
    {
        // The lock covers only the copying of the pointer. The session's own work below runs
        // without it, so a setSession on another thread is not held up by that work.
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.lock();
    }
    if (session) static_cast<StreamSession*>(session.get())->onCheckResult(proxyAddress, netId, mobile);
}

}  // namespace brisel
