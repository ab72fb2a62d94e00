#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "brisel-sdk/common/interval_checker.h"
#include "brisel-sdk/connection/connection.h"
#include "brisel-sdk/session/session_stat.h"

namespace brisel {

// What the session knows at a tick, for the pass over its connections.
struct TickContext {
    int64_t nowMs = 0;       // transport time of the tick
    int64_t lastRecvMs = 0;  // last delivered block, 0 before open
    int quietTimeMs = 0;     // silence longer than this raises the quiet flag
    int recvTimeoutMs = 0;   // a keep-alive sample older than this blames the network
};

// The outcome of a tick's pass: the cumulative bytes of the connections in
// the map, summed by network kind, and whether a connection has had no
// keep-alive round trip within the receive time-out (byNet).
struct TickTraffic {
    uint64_t mobileSent = 0;
    uint64_t mobileRecv = 0;
    uint64_t fixedSent = 0;
    uint64_t fixedRecv = 0;
    bool byNet = false;
};

// A session's statistics record for its whole life (a value member, zeroed
// at construction; nothing resets it), the figures collected from its
// connections at close and at the first error, the statistics lines, and the
// tick's pass over the connections.
//
// Threads: the record is guarded by one mutex, held only while it is read or
// written here; no connection, hook or log line is called under it. tick()
// uses the statistics log checker and is called by one thread at a time (the
// session's input/output thread); everything else from any thread.
class SessionStatistics {
public:
    // The session's per-connection hook of the tick, with the connection's
    // alive flags and the session's quiet flag.
    using IntervalCheck = std::function<void(const std::shared_ptr<Connection>&, int flags)>;

    // Flag added to a connection's alive flags when the session has been
    // quiet (or a connection has no keep-alive sample yet).
    static constexpr int kFlagQuiet = 8;
    // The statistics lines of the tick come at most this often, ms.
    static constexpr int kLogIntervalMs = 10000;

    SessionStatistics() = default;
    SessionStatistics(const SessionStatistics&) = delete;
    SessionStatistics& operator=(const SessionStatistics&) = delete;

    SessionStat snapshot() const;
    // Runs f on the record under the mutex; f must not call back in here.
    void update(const std::function<void(SessionStat&)>& f);

    int runMode() const;
    // Sets the run mode and stamps it: nowMs goes to msRunModeOne for mode 1,
    // else to msRunModeOther.
    void setRunMode(int mode, int64_t nowMs);
    // A connection entered the session's map; the second one names the kind
    // of the second channel (1 TCP, 2 reliable datagram).
    void countOpenedConnection(bool useTcp);

    // Adds one connection's counters into the record's sums (all, and mobile
    // or fixed by its network type) and logs them. Missing counters add 0.
    void collectConnection(Connection& connection);
    // Updates the derived figures (period, shutter shares, fps, run mode)
    // and logs them: the final line always, the periodic one only while the
    // fps is below 50.
    void print(bool final, int64_t nowMs);

    // The tick's pass: for every connection in the order given, reads its
    // counters and round trips, runs its alive check and checkInterval with
    // the alive flags plus kFlagQuiet when the session has been quiet (a
    // connection without keep-alive sample raises it for itself and every
    // one after it), and logs its line when the statistics are due. Then
    // stores the sums of a kind that sent anything into the record and, when
    // due, prints the periodic line.
    TickTraffic tick(const std::vector<std::shared_ptr<Connection>>& connections, const TickContext& context,
                     const IntervalCheck& checkInterval);

private:
    mutable std::mutex m_mutex;
    SessionStat m_stat{};                          // guarded by m_mutex
    IntervalChecker m_logChecker{kLogIntervalMs};  // tick only
};

}  // namespace brisel
