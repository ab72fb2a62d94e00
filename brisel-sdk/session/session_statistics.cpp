/*
 * Gathers traffic and delivery figures of a session's connections into one record and turns them
 * into log lines. Counters are read from a connection into locals first, folded into the record
 * under the mutex, and logged from the locals or from a copy once the lock is gone. Two kinds of
 * figures must not be mixed: collectConnection adds to lasting sums, while tick overwrites its own
 * fields with the current cumulative totals. A tick that is due to log ends in print, which takes
 * the mutex itself and also starts a new measuring period.
 */
#include "brisel-sdk/session/session_statistics.h"

#include "brisel-sdk/log/log.h"

namespace brisel {

namespace {

// The return code is ignored: value starts at 0, so a counter the connection does not have reads
// as 0. The size passed must suit the counter, hence this one for packet counts and readMonitor64
// for byte counts and times.
int32_t readMonitor32(Connection& c, int type) {
    int32_t value = 0;
    c.getMonitorInfo(type, &value, sizeof(value));
    return value;
}

// For the keep-alive time a missing value also reads as 0, which makes its age in tick equal to
// the whole of nowMs.
int64_t readMonitor64(Connection& c, int type) {
    int64_t value = 0;
    c.getMonitorInfo(type, &value, sizeof(value));
    return value;
}

}  // namespace

// Returns a copy taken under one lock, so its fields belong to the same moment and can be read
// without the mutex.
SessionStat SessionStatistics::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stat;
}

// The reference is protected only while f runs; keeping it longer would touch the record without
// the mutex.
void SessionStatistics::update(const std::function<void(SessionStat&)>& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    f(m_stat);
}

int SessionStatistics::runMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stat.runMode;
}

void SessionStatistics::setRunMode(int mode, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stat.runMode = mode;
    // Only the stamp of the new mode's kind changes. print measures from the matching one: in mode
    // 1, stamped at 1000, a print at 61000 gives 60000 ms.
    if (mode == 1)
        m_stat.msRunModeOne = nowMs;
    else
        m_stat.msRunModeOther = nowMs;
}

void SessionStatistics::countOpenedConnection(bool useTcp) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stat.connectionsOpened += 1;
    // Testing for exactly 2 fixes the kind once: a third connection makes the count 3 and leaves
    // it alone. With a single connection the field stays 0.
    if (m_stat.connectionsOpened == 2) m_stat.secondChannel = useTcp ? 1 : 2;
}

// The counters are cumulative, so collecting the same connection twice would count its traffic
// twice.
void SessionStatistics::collectConnection(Connection& c) {
    const bool mobile = isMobileNetworkType(c.getConnectionConfig(kConnectionNetType));
    const int64_t bytesRecv = readMonitor64(c, kMonitorBytesRecv);
    const int64_t bytesSent = readMonitor64(c, kMonitorBytesSent);
    const int32_t pktRecv = readMonitor32(c, kMonitorPacketsRecv);
    const int32_t pktSent = readMonitor32(c, kMonitorPacketsSent);
    const int32_t retrans = readMonitor32(c, kMonitorBsxRetransmits);
    const int32_t earlyRetrans = readMonitor32(c, kMonitorBsxEarlyRetransmits);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionStat& s = m_stat;
        s.bytesSent += static_cast<uint64_t>(bytesSent);
        s.bytesRecv += static_cast<uint64_t>(bytesRecv);
        s.pktRecv += pktRecv;
        s.pktSent += pktSent;
        s.pktRetransmitted += retrans;
        s.pktEarlyRetransmitted += earlyRetrans;
        // Each connection goes to exactly one kind, so for bytes and packets the total equals
        // mobile plus fixed, for example 5008 = 4001 + 1007. Retransmits are kept only as totals.
        if (mobile) {
            s.mobileBytesRecv += static_cast<uint64_t>(bytesRecv);
            s.mobileBytesSent += static_cast<uint64_t>(bytesSent);
            s.mobilePktRecv += pktRecv;
            s.mobilePktSent += pktSent;
        } else {
            s.fixedBytesRecv += static_cast<uint64_t>(bytesRecv);
            s.fixedBytesSent += static_cast<uint64_t>(bytesSent);
            s.fixedPktRecv += pktRecv;
            s.fixedPktSent += pktSent;
        }
    }
    BRISEL_LOGI("connectionStat, [No.%d] traffic:%lld/%lld, pkgNum:%d/%d, retran:%d/%d, mobile.%d\n",
                c.getConnId(), static_cast<long long>(bytesSent), static_cast<long long>(bytesRecv), pktSent,
                pktRecv, retrans, earlyRetrans, mobile ? 1 : 0);
}

// Each call closes a measuring period, even one that logs nothing. With 120 groups in 2000 ms the
// fps is 60; if the next call finds 30 more groups after another 1000 ms, it is 30.
void SessionStatistics::print(bool final, int64_t nowMs) {
    SessionStat s;
    int64_t elapsed;
    {
        // Updating and copying under the same lock keeps another thread's change from slipping in
        // between the derived figures and the copy that is logged.
        std::lock_guard<std::mutex> lock(m_mutex);
        elapsed = sessionStatUpdatePeriod(&m_stat, nowMs);
        s = m_stat;
    }
    if (final) {
        // The final line shows the sums built by collectConnection, so connections have to be
        // collected before it for their traffic to appear.
        BRISEL_LOGI(
            "Stat traffic:%lld/%lld, pkgNum:%d/%d, shutter:%0.3f|%0.3f|%0.3f, fps:%d(%d|%d|%d) period:%lld "
            "gid:%d, "
            "multi.%d, change:%d, runMode.%d/%llds final\n",
            static_cast<long long>(s.bytesSent), static_cast<long long>(s.bytesRecv), s.pktSent, s.pktRecv,
            s.pctShutter50, s.pctShutter100, s.pctShutter200, s.fps, s.droppableGroupsDelivered,
            s.keyGroupsDelivered, s.lateSegments, static_cast<long long>(s.msPeriod), s.finishGroupId,
            s.secondChannel, s.deliveryChannelChanges, s.runMode, static_cast<long long>(elapsed / 1000));
    } else if (s.fps < 50) {
        // This line shows the latest totals stored by tick instead of the collected sums.
        BRISEL_LOGI(
            "Stat traffic:%lld|%lld|%lld|%lld, shutter:%0.3f|%0.3f|%0.3f, fps:%d(%d|%d|%d) period:%lld "
            "gid:%d, "
            "multi.%d, change:%d, runMode.%d/%llds\n",
            static_cast<long long>(s.tickFixedBytesSent), static_cast<long long>(s.tickFixedBytesRecv),
            static_cast<long long>(s.tickMobileBytesSent), static_cast<long long>(s.tickMobileBytesRecv),
            s.pctShutter50, s.pctShutter100, s.pctShutter200, s.fps, s.droppableGroupsDelivered,
            s.keyGroupsDelivered, s.lateSegments, static_cast<long long>(s.msPeriod), s.finishGroupId,
            s.secondChannel, s.deliveryChannelChanges, s.runMode, static_cast<long long>(elapsed / 1000));
    }
}

TickTraffic SessionStatistics::tick(const std::vector<std::shared_ptr<Connection>>& connections,
                                    const TickContext& context, const IntervalCheck& checkInterval) {
    const int64_t now = context.nowMs;
    // Asked once per tick and reused below, so the connection lines and the session line come out
    // on the same tick.
    const bool printNow = m_logChecker.check(now);
    // A lastRecvMs of 0 means nothing has arrived yet and is not silence. The limit itself is
    // still fine: with 14800, a gap of 14800 ms is not quiet but 14801 is.
    int sessionFlags =
        (context.lastRecvMs != 0 && now - context.lastRecvMs > context.quietTimeMs) ? kFlagQuiet : 0;
    TickTraffic traffic;

    for (const auto& c : connections) {
        const int netType = c->getConnectionConfig(kConnectionNetType);
        const int64_t bytesRecv = readMonitor64(*c, kMonitorBytesRecv);
        const int64_t bytesSent = readMonitor64(*c, kMonitorBytesSent);
        const int32_t pktRecv = readMonitor32(*c, kMonitorPacketsRecv);
        const int32_t pktSent = readMonitor32(*c, kMonitorPacketsSent);
        const int64_t keepAliveTime = readMonitor64(*c, kMonitorKeepAliveRttTime);
        const int ackRtt = c->getConnectionConfig(kConnectionAckRtt);
        // Sample count first, then the counts above 50, 100 and 200. These serve only the log
        // line, whereas keepAlive[0] below also decides the quiet flag.
        const int ack[4] = {c->getConnectionConfig(kConnectionAckRttCount),
                            c->getConnectionConfig(kConnectionAckRttOver50),
                            c->getConnectionConfig(kConnectionAckRttOver100),
                            c->getConnectionConfig(kConnectionAckRttOver200)};
        const int keepAliveRtt = c->getConnectionConfig(kConnectionKeepAliveRtt);
        const int keepAlive[4] = {c->getConnectionConfig(kConnectionKeepAliveRttCount),
                                  c->getConnectionConfig(kConnectionKeepAliveRttOver50),
                                  c->getConnectionConfig(kConnectionKeepAliveRttOver100),
                                  c->getConnectionConfig(kConnectionKeepAliveRttOver200)};

        // One stale connection is enough, and later fresh ones do not clear it. With a time-out of
        // 30000 ms, an age of 30000 passes and 30001 sets it.
        if (now - keepAliveTime > context.recvTimeoutMs) traffic.byNet = true;
        const bool mobile = isMobileNetworkType(netType);
        if (mobile) {
            traffic.mobileSent += static_cast<uint64_t>(bytesSent);
            traffic.mobileRecv += static_cast<uint64_t>(bytesRecv);
        } else {
            traffic.fixedSent += static_cast<uint64_t>(bytesSent);
            traffic.fixedRecv += static_cast<uint64_t>(bytesRecv);
        }
        // No keep-alive sample yet: the session counts as quiet from here on.
        if (keepAlive[0] < 1) sessionFlags |= kFlagQuiet;
        // The alive check runs on every tick, with or without a hook. A connection answering 0 in
        // a quiet session yields 8.
        const int checkRet = c->checkConnectionAlive(true) | sessionFlags;
        // Calling an empty std::function would throw, so callers may pass nullptr. The mutex is
        // not held here, so the hook may use the record.
        if (checkInterval) checkInterval(c, checkRet);
        if (printNow) {
            // A slow acknowledgement matters more when there are other connections to compare
            // with, so only then is the line raised to info level.
            const int level = (connections.size() > 1 && ackRtt > 100) ? kLogInfo : kLogDebug;
            BRISEL_LOG(level,
                       "[No.%d]Stat M.%d traffic:%lld/%lld, pkn:%d/%d, rtt:%d/%d, ack:%d|%d|%d|%d, "
                       "keepAlive:%d|%d|%d|%d, checkRet:%d\n",
                       c->getConnId(), mobile ? 1 : 0, static_cast<long long>(bytesSent),
                       static_cast<long long>(bytesRecv), pktSent, pktRecv, ackRtt, keepAliveRtt, ack[0],
                       ack[1], ack[2], ack[3], keepAlive[0], keepAlive[1], keepAlive[2], keepAlive[3],
                       checkRet);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sent sum decides for both figures of a kind: when it is 0, the pair from an earlier
        // tick stays.
        if (traffic.mobileSent != 0) {
            m_stat.tickMobileBytesSent = traffic.mobileSent;
            m_stat.tickMobileBytesRecv = traffic.mobileRecv;
        }
        if (traffic.fixedSent != 0) {
            m_stat.tickFixedBytesSent = traffic.fixedSent;
            m_stat.tickFixedBytesRecv = traffic.fixedRecv;
        }
    }
    // Must follow the locked block: print locks the same non-recursive mutex and logs the sums
    // just stored.
    if (printNow) print(false, now);
    return traffic;
}

}  // namespace brisel
