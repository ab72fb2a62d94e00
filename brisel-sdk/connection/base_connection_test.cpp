/*
 * Checks the behaviour that the connection kinds inherit from BaseConnection: settings, round-trip
 * histograms, traffic counters, state reports, the liveness check and the legal state moves.
 * FakeConnection supplies the operations a kind must add and opens up protected members, while
 * Events records what reaches the callback. The tests open no socket: they put a connection into a
 * state, back-date its times against the transport clock, then look at return values, the stored
 * state and the recorded events. The connection holds its callback weakly, so a test must keep its
 * Events object alive for as long as it expects reports.
 */
#include "brisel-sdk/connection/base_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brisel {
namespace {

// Records what the connection reports.
class Events : public IConnectionCallback {
public:
    // 0 accepts the data; in BriselConnection::deliver any other answer ends the connection with
    // an error.
    int onRecv(Connection*, const std::shared_ptr<DataWrapper>&) override { return 0; }
    void onStateChanged(Connection*, int state) override { states.push_back(state); }
    void onError(Connection*, int code, const std::string& message) override {
        errors.push_back(code);
        messages.push_back(message);
    }
    void onReadDone(Connection*) override {}

    std::vector<int> states;
    // Filled together with messages, so the same index in both belongs to one error.
    std::vector<int> errors;
    std::vector<std::string> messages;
};

// The base with the kind's operations reduced to what the checks need, and
// its protected state reachable from the tests.
class FakeConnection : public BaseConnection {
public:
    // The kind passed here is what the defaults test expects to read back from kConnectionType.
    FakeConnection() : BaseConnection(kConnectionTypeTcp) {}
    int open(const SocketAddr&, int) override { return 0; }
    int send(const uint8_t*, int length) override { return length; }
    void close() override { setState(kConnStateClosed); }
    void setExtraText(const std::string&) override {}
    // Keeps the order BriselConnection uses: the error is reported first, while the state is still
    // the old one, and the move to closed follows.
    void internalDealWithError(int code, const std::string& message) override {
        // Makes closing happen once: a second error on a closed connection reports nothing.
        if (state() == kConnStateClosed) return;
        if (auto cb = callback()) cb->onError(this, code, message);
        setState(kConnStateClosed);
    }

    using BaseConnection::addRecvBytes;
    using BaseConnection::addSendBytes;
    using BaseConnection::receiveTimedOut;
    using BaseConnection::setState;
    // Enters state from new by legal moves.
    void enter(int state) {
        // New to connected is an illegal move that stops a debug build, so connecting comes first.
        // The callback therefore sees two reports for this one call.
        if (state == kConnStateConnected) setState(kConnStateConnecting);
        setState(state);
    }
    // Offsets are milliseconds before now; < 0 leaves the time unset.
    void setAges(int64_t connectStartAge, int64_t lastRecvAge) {
        // One clock reading serves both times, so their distance is exactly the difference of the
        // two ages.
        int64_t now = nowMillis();
        // 0 milliseconds on the clock means "not set", so an age of 0 and a negative age differ:
        // the first stores the current time, the second stores 0.
        m_connectStartMs = connectStartAge < 0 ? 0 : now - connectStartAge;
        m_lastRecvMs = lastRecvAge < 0 ? 0 : now - lastRecvAge;
    }
};

TEST(BaseConnectionTest, IdsComeFromOneCounterAndAreNeverReused) {
    FakeConnection first;
    FakeConnection second;
    // Other tests in the same process may have drawn ids already, so only the lower bound can be
    // checked here.
    EXPECT_GE(first.getConnId(), 1);
    // Holds because nothing else creates a connection between the two constructions.
    EXPECT_EQ(second.getConnId(), first.getConnId() + 1);
}

TEST(BaseConnectionTest, SettingsStartAtTheirDefaultsAndRefuseUnknownKeys) {
    FakeConnection connection;
    struct KeyCase {
        int key;
        int expected;
    };
    // A round-trip key reads 999 until its first sample arrives; the count of 0 beside it tells
    // that no sample was taken.
    const KeyCase defaults[] = {
        {kConnectionHandshakeDone, 0},
        {kConnectionConnectTimeout, 9000},
        {kConnectionWriteTimeout, 20000},
        {kConnectionRecvTimeout, 30000},
        {kConnectionNetType, 0},
        {kConnectionSpare, 0},
        {kConnectionKeepAliveIdle, 15000},
        {kConnectionFastOpen, 0},
        {kConnectionType, kConnectionTypeTcp},
        {kConnectionCleared, 0},
        {kConnectionAckRttCount, 0},
        {kConnectionAckRtt, 999},
        {kConnectionKeepAliveRtt, 999},
        {kConnectionKeepAliveRttCount, 0},
        {0, 0},
        {21, 0},
        {-3, 0},
    };
    for (const KeyCase& c : defaults) EXPECT_EQ(connection.getConnectionConfig(c.key), c.expected) << c.key;

    // Each value differs from the key's default, so a dropped write shows: key 4 must read 104,
    // not 30000. The connection type is writable here like the rest, although the constructor set
    // it.
    for (int key = kConnectionHandshakeDone; key <= kConnectionCleared; ++key) {
        connection.setConnectionConfig(key, 100 + key);
        EXPECT_EQ(connection.getConnectionConfig(key), 100 + key) << key;
    }
    // Read-only and unknown keys change nothing.
    connection.setConnectionConfig(kConnectionAckRtt, 60);
    for (int key : {0, 11, 12, 17, 20, 21}) connection.setConnectionConfig(key, 1);
    // The 60 set above was taken as a sample, not stored as a plain setting: one sample, and one
    // above 50.
    EXPECT_EQ(connection.getConnectionConfig(kConnectionAckRttCount), 1);
    EXPECT_EQ(connection.getConnectionConfig(kConnectionAckRttOver50), 1);
    EXPECT_EQ(connection.getConnectionConfig(kConnectionKeepAliveRttCount), 0);
    EXPECT_EQ(connection.getConnectionConfig(0), 0);
}

TEST(BaseConnectionTest, RoundTripSamplesFillTheirHistograms) {
    struct Series {
        int setKey;
        int countKey;  // then above 50, above 100, above 200
    };
    const Series series[] = {
        {kConnectionAckRtt, kConnectionAckRttCount},
        {kConnectionKeepAliveRtt, kConnectionKeepAliveRttCount},
    };
    // Each threshold appears with the value just above it, so an inclusive comparison would change
    // the counts below.
    const int samples[] = {30, 50, 51, 100, 101, 120, 200, 201};
    for (const Series& s : series) {
        FakeConnection connection;
        for (int sample : samples) connection.setConnectionConfig(s.setKey, sample);
        EXPECT_EQ(connection.getConnectionConfig(s.setKey), 201);
        // Thresholds are exclusive: 50, 100 and 200 themselves do not count.
        EXPECT_EQ(connection.getConnectionConfig(s.countKey), 8);
        // The counts overlap, as a sample counts for each threshold it exceeds: 51, 100, 101, 120,
        // 200 and 201 are above 50, the last four of them above 100, and only 201 above 200. The
        // 201 therefore counts three times.
        EXPECT_EQ(connection.getConnectionConfig(s.countKey + 1), 6);
        EXPECT_EQ(connection.getConnectionConfig(s.countKey + 2), 4);
        EXPECT_EQ(connection.getConnectionConfig(s.countKey + 3), 1);
    }

    FakeConnection connection;
    // Clock readings before and after the sample bracket its stored time, so no exact time has to
    // be known.
    int64_t before = BaseConnection::nowMillis();
    connection.setConnectionConfig(kConnectionKeepAliveRtt, 120);
    int64_t sampleTime = 0;
    // Fatal on failure, because the checks below read sampleTime.
    ASSERT_EQ(connection.getMonitorInfo(kMonitorKeepAliveRttTime, &sampleTime, 8), 0);
    EXPECT_GE(sampleTime, before);
    EXPECT_LE(sampleTime, BaseConnection::nowMillis());
    // The other series is untouched.
    EXPECT_EQ(connection.getConnectionConfig(kConnectionAckRttCount), 0);
    EXPECT_EQ(connection.getConnectionConfig(kConnectionAckRtt), 999);
}

TEST(BaseConnectionTest, MonitorCountersCheckTheirOutputSize) {
    FakeConnection connection;
    connection.addSendBytes(1000);
    // Two calls make two packets, and their bytes add up: 1000 + 24 = 1024.
    connection.addSendBytes(24);
    connection.addRecvBytes(7);
    struct MonitorCase {
        int type;
        int length;
        int result;
        // Not compared when result is an error; the -1 in those rows is only a filler.
        int64_t value;
    };
    const MonitorCase cases[] = {
        {kMonitorPacketsSent, 4, 0, 2},
        {kMonitorPacketsRecv, 4, 0, 1},
        {kMonitorBytesSent, 8, 0, 1024},
        {kMonitorBytesRecv, 8, 0, 7},
        {kMonitorKeepAliveRttTime, 8, 0, 0},
        {kMonitorBytesSent, 4, kConnErrBufferTooSmall, -1},
        {kMonitorBytesRecv, 7, kConnErrBufferTooSmall, -1},
        {kMonitorBsxRetransmits, 4, kConnErrUnknownMonitor, -1},
        {11, 8, kConnErrUnknownMonitor, -1},
        {kMonitorBsxSendMemory, 4, kConnErrUnknownMonitor, -1},
    };
    for (const MonitorCase& c : cases) {
        unsigned char out[8];
        // The fill pattern lets the check below notice a refused request that still wrote to the
        // output.
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(connection.getMonitorInfo(c.type, out, c.length), c.result) << c.type;
        if (c.result != 0) {
            EXPECT_EQ(out[0], 0xEE) << "output touched for type " << c.type;
            continue;
        }
        int64_t value = 0;
        if (c.length == 8) {
            std::memcpy(&value, out, 8);
        } else {
            // Packet counters are written as a 4-byte int. Copying them into an int first, then
            // widening, gives the right value whatever the byte order.
            int narrow = 0;
            std::memcpy(&narrow, out, 4);
            value = narrow;
        }
        EXPECT_EQ(value, c.value) << c.type;
    }
}

TEST(BaseConnectionTest, EveryStateChangeIsReportedWhileTheCallbackLives) {
    auto events = std::make_shared<Events>();
    FakeConnection connection;
    connection.setCallback(events);
    connection.setState(kConnStateConnecting);
    connection.setState(kConnStateConnected);
    // The same state again is still a report, hence the second 3 in the expected list.
    connection.setState(kConnStateConnected);
    EXPECT_EQ(events->states, (std::vector<int>{2, 3, 3}));
    // Drops the only owning reference, so the connection's weak pointer expires.
    events.reset();
    connection.setState(kConnStateClosed);  // silent, and still stored
    EXPECT_EQ(connection.state(), kConnStateClosed);
}

TEST(BaseConnectionTest, LivenessCheckGivesEachResultForItsSituation) {
    // Negative, so setAges leaves the time at 0.
    constexpr int64_t kUnset = -1;
    struct AliveCase {
        const char* name;
        int state;
        int64_t connectAge;  // ms before now
        int64_t recvAge;     // ms before now
        int connectTimeout;  // key 2
        int recvTimeout;     // key 4
        int idleTime;        // key 7
        bool report;
        // A sum of flags: 1 connect timed out, 4 receive timed out, 8 idle long enough for a
        // keep-alive. With the last data 5000 ms ago and both limits at 1000, the result is 4 + 8
        // = 12. The value is the same with and without report, which only decides whether the
        // error path runs.
        int expected;
        int error;  // 0 = none reported
        int finalState;
    };
    // Ages are far from the limits, so the scheduling of the test run does
    // not matter.
    const AliveCase cases[] = {
        {"new", kConnStateNew, 60000, 60000, 1000, 1000, 1000, true, 0, 0, kConnStateNew},
        {"connecting in time", kConnStateConnecting, 0, kUnset, 9000, 30000, 15000, true, 0, 0,
         kConnStateConnecting},
        {"connecting, start unset", kConnStateConnecting, kUnset, kUnset, 1000, 30000, 15000, true, 0, 0,
         kConnStateConnecting},
        {"connect timed out, not reported", kConnStateConnecting, 5000, kUnset, 1000, 30000, 15000, false, 1,
         0, kConnStateConnecting},
        {"connect timed out, reported", kConnStateConnecting, 5000, kUnset, 1000, 30000, 15000, true, 1,
         kConnErrConnectTimeout, kConnStateClosed},
        {"connected, receiving", kConnStateConnected, 60000, 0, 1000, 30000, 15000, true, 0, 0,
         kConnStateConnected},
        {"connected, nothing yet", kConnStateConnected, 60000, kUnset, 1000, 1000, 1000, true, 0, 0,
         kConnStateConnected},
        {"keep-alive idle", kConnStateConnected, 60000, 5000, 1000, 30000, 1000, true, 8, 0,
         kConnStateConnected},
        {"receive timed out, not reported", kConnStateConnected, 60000, 5000, 1000, 1000, 15000, false, 4, 0,
         kConnStateConnected},
        {"receive timed out and idle, not reported", kConnStateConnected, 60000, 5000, 1000, 1000, 1000,
         false, 12, 0, kConnStateConnected},
        {"receive timed out, reported", kConnStateConnected, 60000, 5000, 1000, 1000, 15000, true, 4,
         kConnErrRecvTimeout, kConnStateClosed},
        {"receive timed out and idle, reported", kConnStateConnected, 60000, 5000, 1000, 1000, 1000, true, 12,
         kConnErrRecvTimeout, kConnStateClosed},
        {"closed", kConnStateClosed, 60000, 60000, 1000, 1000, 1000, true, 0, 0, kConnStateClosed},
    };
    for (const AliveCase& c : cases) {
        auto events = std::make_shared<Events>();
        FakeConnection connection;
        connection.setCallback(events);
        connection.setConnectionConfig(kConnectionConnectTimeout, c.connectTimeout);
        connection.setConnectionConfig(kConnectionRecvTimeout, c.recvTimeout);
        connection.setConnectionConfig(kConnectionKeepAliveIdle, c.idleTime);
        connection.enter(c.state);
        connection.setAges(c.connectAge, c.recvAge);
        // Drops the reports made by enter, so that only what the liveness check causes is
        // compared.
        events->states.clear();

        EXPECT_EQ(connection.checkConnectionAlive(c.report), c.expected) << c.name;
        EXPECT_EQ(connection.state(), c.finalState) << c.name;
        if (c.error == 0) {
            EXPECT_TRUE(events->errors.empty()) << c.name;
        } else {
            // Fatal on failure, since messages[0] is read next and would not exist without an
            // error.
            ASSERT_EQ(events->errors, std::vector<int>{c.error}) << c.name;
            EXPECT_EQ(events->messages[0], c.error == kConnErrConnectTimeout
                                               ? "check conn timeout in connection"
                                               : "check read timeout in connection")
                << c.name;
            // Exactly one report: the error path closes the connection once.
            EXPECT_EQ(events->states, std::vector<int>{kConnStateClosed}) << c.name;
        }
    }
}

TEST(BaseConnectionTest, ReceiveTimedOutNeedsAReceiveTime) {
    FakeConnection connection;
    connection.setConnectionConfig(kConnectionRecvTimeout, 1000);
    // With no receive time there is nothing to measure from, so even a short limit does not count
    // as exceeded.
    connection.setAges(-1, -1);
    EXPECT_FALSE(connection.receiveTimedOut());
    // 5000 ms against a limit of 1000. The connection is still new here, as this check does not
    // look at the state.
    connection.setAges(-1, 5000);
    EXPECT_TRUE(connection.receiveTimedOut());
    connection.setAges(-1, 0);
    EXPECT_FALSE(connection.receiveTimedOut());
}

TEST(BaseConnectionDeathTest, IllegalStateMovesStopADebugBuild) {
#if !BRISEL_DCHECK_IS_ON
    // Returns from the test body, so the death checks below do not run in a build where an illegal
    // move would not stop the process.
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    struct Move {
        const char* name;
        int from;
        int to;
    };
    const Move moves[] = {
        {"closed is final", kConnStateClosed, kConnStateConnecting},
        {"closed does not come back connected", kConnStateClosed, kConnStateConnected},
        {"connected without connecting", kConnStateNew, kConnStateConnected},
        {"connected does not connect again", kConnStateConnected, kConnStateConnecting},
        {"nothing goes back to new", kConnStateConnecting, kConnStateNew},
        {"the reserved state is never entered", kConnStateConnecting, kConnStateReserved},
    };
    for (const Move& m : moves) {
        FakeConnection connection;
        // Runs in the test process itself, so the way to the starting state must consist of legal
        // moves.
        connection.enter(m.from);
        // The move runs in a child process, which must die with this text on its error output; the
        // connection in the test process keeps its starting state.
        EXPECT_DEATH(connection.setState(m.to), "Check failed: isLegalMove") << m.name;
    }
}

}  // namespace
}  // namespace brisel
