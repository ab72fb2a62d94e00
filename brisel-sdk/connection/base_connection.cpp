/*
 * Holds what a connection knows about itself (number, settings, round-trip samples, traffic
 * totals, state) and judges timeouts from it. Settings and samples enter through one keyed setter
 * and are read through one keyed getter, while totals leave through getMonitorInfo. setState
 * records a change and then tells the callback. checkConnectionAlive measures the clock against
 * the connect start or the last receive time, and hands a timeout to internalDealWithError when
 * asked to report. Only the numbering takes a lock here; the fields are read and written without
 * one.
 */
#include "brisel-sdk/connection/base_connection.h"

#include "brisel-sdk/common/checks.h"
#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/log/log.h"

#include <cstring>
#include <mutex>

namespace brisel {
namespace {

std::mutex g_connIdMutex;
int g_lastConnId = 0;

// Counts up before returning, so the first connection gets 1. The lock keeps two connections made
// at once on different threads from getting the same number.
int takeConnId() {
    std::lock_guard<std::mutex> lock(g_connIdMutex);
    return ++g_lastConnId;
}

}  // namespace

BaseConnection::BaseConnection(int kind) : m_connId(takeConnId()) {
    // The connect, receive and idle limits are compared with clock differences in milliseconds.
    // The idle limit is half the receive limit, so by default a quiet connection is flagged as
    // idle well before it times out.
    m_config[kConnectionConnectTimeout] = 9000;
    m_config[kConnectionWriteTimeout] = 20000;
    m_config[kConnectionRecvTimeout] = 30000;
    m_config[kConnectionKeepAliveIdle] = 15000;
    m_config[kConnectionType] = kind;
}

int64_t BaseConnection::nowMillis() { return brisel::nowMicros() / 1000; }

// The counters overlap: a sample of 150 raises both over50 and over100, and one of exactly 50
// raises neither.
void BaseConnection::RttHistogram::add(int sample) {
    last = sample;
    ++count;
    if (sample > 50) ++over50;
    if (sample > 100) ++over100;
    if (sample > 200) ++over200;
}

// A key in the settings range overwrites its slot, while the two round-trip keys add a sample to
// their histogram. Any other key is logged and changes nothing.
void BaseConnection::setConnectionConfig(int key, int value) {
    if (key >= kConnectionHandshakeDone && key <= kConnectionCleared) {
        m_config[key] = value;
    } else if (key == kConnectionAckRtt) {
        m_ackRtt.add(value);
    } else if (key == kConnectionKeepAliveRtt) {
        m_keepAliveRtt.add(value);
        // Lets a reader of kMonitorKeepAliveRttTime tell how old the latest sample is.
        m_keepAliveRttTimeMs = nowMillis();
    } else {
        BRISEL_LOGE("Invalid ConnectionKey:%d\n", key);
    }
}

int BaseConnection::getConnectionConfig(int key) {
    switch (key) {
        case kConnectionAckRttCount:
            return m_ackRtt.count;
        case kConnectionAckRttOver50:
            return m_ackRtt.over50;
        case kConnectionAckRttOver100:
            return m_ackRtt.over100;
        case kConnectionAckRttOver200:
            return m_ackRtt.over200;
        case kConnectionAckRtt:
            return m_ackRtt.last;
        case kConnectionKeepAliveRtt:
            return m_keepAliveRtt.last;
        case kConnectionKeepAliveRttCount:
            return m_keepAliveRtt.count;
        case kConnectionKeepAliveRttOver50:
            return m_keepAliveRtt.over50;
        case kConnectionKeepAliveRttOver100:
            return m_keepAliveRtt.over100;
        case kConnectionKeepAliveRttOver200:
            return m_keepAliveRtt.over200;
        default:
            if (key >= kConnectionHandshakeDone && key <= kConnectionCleared) return m_config[key];
            // An unknown key reads as 0 without a log line, just like a setting that holds 0.
            return 0;
    }
}

// Copies one value into the caller's buffer in its own width: int for packet counts, int64_t for
// byte totals and the sample time. Returns 0 on success; on an error out is left untouched. The
// type is judged before the buffer, so an unknown type with a null buffer reports the type.
int BaseConnection::getMonitorInfo(int type, void* out, int length) {
    int intValue = 0;
    int64_t wideValue = 0;
    bool wide = false;
    switch (type) {
        case kMonitorPacketsSent:
            intValue = m_packetsSent;
            break;
        case kMonitorPacketsRecv:
            intValue = m_packetsRecv;
            break;
        case kMonitorBytesSent:
            wideValue = m_bytesSent;
            wide = true;
            break;
        case kMonitorBytesRecv:
            wideValue = m_bytesRecv;
            wide = true;
            break;
        case kMonitorKeepAliveRttTime:
            wideValue = m_keepAliveRttTimeMs;
            wide = true;
            break;
        default:
            return kConnErrUnknownMonitor;
    }
    int needed = wide ? static_cast<int>(sizeof(int64_t)) : static_cast<int>(sizeof(int));
    // A longer buffer is accepted, but only the first needed bytes are written.
    if (!out || length < needed) return kConnErrBufferTooSmall;
    if (wide) {
        // Copied bytewise, so out need not be aligned for the value.
        std::memcpy(out, &wideValue, sizeof(wideValue));
    } else {
        std::memcpy(out, &intValue, sizeof(intValue));
    }
    return 0;
}

namespace {

// new -> connecting -> connected -> closed, closed from anywhere, and the
// same state again (it is notified again). Nothing leaves closed, and the
// reserved state is never entered.
bool isLegalMove(int from, int to) {
    if (from == to) return true;
    switch (to) {
        case kConnStateConnecting:
            return from == kConnStateNew;
        case kConnStateConnected:
            return from == kConnStateConnecting;
        case kConnStateClosed:
            return true;
        default:
            return false;
    }
}

}  // namespace

void BaseConnection::setState(int state) {
    // Must come before the assignment, since it compares the old state with the new one.
    BRISEL_DCHECK(isLegalMove(m_state, state));
    BRISEL_LOGI("[No.%d] state(%d) change to (%d)\n", m_connId, m_state, state);
    // Stored before the callback runs, so a callback that looks at the connection finds the new
    // state.
    m_state = state;
    if (auto cb = callback()) cb->onStateChanged(this, state);
}

// Each call counts as one packet whatever n is, so a packet added in two parts would count twice.
void BaseConnection::addSendBytes(int n) {
    m_bytesSent += n;
    ++m_packetsSent;
}

void BaseConnection::addRecvBytes(int n) {
    m_bytesRecv += n;
    ++m_packetsRecv;
}

bool BaseConnection::receiveTimedOut() const {
    // A time of 0 stands for not set and never times out; without this test the gap would be the
    // whole time since 1970.
    return m_lastRecvMs != 0 && nowMillis() - m_lastRecvMs > m_config[kConnectionRecvTimeout];
}

// Returns 0 when nothing is due, otherwise the timeout or idle result. With report false it only
// judges; with true it also logs a timeout and passes it on as an error.
int BaseConnection::checkConnectionAlive(bool report) {
    int64_t now = nowMillis();
    if (m_state == kConnStateConnecting) {
        // The limit itself is still in time: with the default, 9000 ms passes and 9001 ms is a
        // timeout.
        if (m_connectStartMs != 0 && now - m_connectStartMs > m_config[kConnectionConnectTimeout]) {
            if (report) {
                BRISEL_LOGW("[No.%d] connection conn_timeout\n", m_connId);
                internalDealWithError(kConnErrConnectTimeout, "check conn timeout in connection");
            }
            return kAliveConnectTimeout;
        }
        return 0;
    }
    if (m_state == kConnStateConnected && m_lastRecvMs != 0) {
        int result = 0;
        int64_t idle = now - m_lastRecvMs;
        if (idle > m_config[kConnectionRecvTimeout]) {
            if (report) {
                BRISEL_LOGW("[No.%d] connection recv_timeout\n", m_connId);
                internalDealWithError(kConnErrRecvTimeout, "check read timeout in connection");
            }
            result = kAliveRecvTimeout;
        }
        // Combined with the result so far. With the defaults, a gap of 16000 ms gives the idle
        // flag alone, and 31000 ms gives it together with the receive timeout.
        if (idle > m_config[kConnectionKeepAliveIdle]) result |= kAliveKeepAliveIdle;
        return result;
    }
    // Reached when the state is neither connecting nor connected, or when a connected one has no
    // receive time yet.
    return 0;
}

}  // namespace brisel
