#include "brisel-sdk/session/session_statistics.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/session_test_support.h"

namespace brisel {
namespace {

using test::FakeConnection;

constexpr int64_t kNow = 1000000000;  // transport ms of the tick
constexpr int kQuietMs = 14800;
constexpr int kRecvTimeoutMs = 30000;

// One connection as the tick finds it.
struct Link {
    int networkType;
    int keepAliveSamples;  // setting 17
    int64_t keepAliveAgo;  // ms before the tick of the last keep-alive sample
    int aliveFlags;        // its own checkConnectionAlive answer
    int64_t sent, recv;    // cumulative bytes
};

std::vector<std::shared_ptr<Connection>> makeLinks(const std::vector<Link>& links,
                                                   std::vector<std::shared_ptr<FakeConnection>>* fakes) {
    std::vector<std::shared_ptr<Connection>> out;
    for (const Link& l : links) {
        auto c = std::make_shared<FakeConnection>();
        c->setConnectionConfig(kConnectionNetType, l.networkType);
        c->setConnectionConfig(kConnectionKeepAliveRttCount, l.keepAliveSamples);
        c->setMonitor(kMonitorKeepAliveRttTime, kNow - l.keepAliveAgo);
        c->setMonitor(kMonitorBytesSent, l.sent);
        c->setMonitor(kMonitorBytesRecv, l.recv);
        c->aliveFlags = l.aliveFlags;
        fakes->push_back(c);
        out.push_back(c);
    }
    return out;
}

// The tick's pass: the flags each connection's hook gets (its own alive
// flags, plus the quiet flag of a quiet session or of a connection at or
// after one without keep-alive sample), the sums by network kind, and
// whether the network is to blame for a silence.
TEST(SessionStatisticsTest, TickFlagsSumsAndBlame) {
    struct Case {
        const char* name;
        int64_t lastRecvAgo;  // -1: nothing received yet
        std::vector<Link> links;
        std::vector<int> wantFlags;
        TickTraffic want;
    };
    const Case cases[] = {
        {"lively",
         1000,
         {{0, 3, 100, 0, 10, 20}, {4, 2, 100, kAliveRecvTimeout, 30, 40}},
         {0, kAliveRecvTimeout},
         {30, 40, 10, 20, false}},
        {"quiet session",
         kQuietMs + 1,
         {{0, 3, 100, 0, 1, 1}, {1, 3, 100, 0, 1, 1}},
         {8, 8},
         {0, 0, 2, 2, false}},
        {"quiet exactly at the limit is not quiet",
         kQuietMs,
         {{0, 3, 100, 0, 1, 1}},
         {0},
         {0, 0, 1, 1, false}},
        {"nothing received yet is not quiet", -1, {{0, 3, 100, 0, 1, 1}}, {0}, {0, 0, 1, 1, false}},
        {"no sample raises the flag from there on",
         1000,
         {{0, 3, 100, 0, 1, 1}, {2, 0, 100, 0, 5, 6}, {5, 3, 100, 0, 7, 8}},
         {0, 8, 8},
         {12, 14, 1, 1, false}},
        {"a sample older than the receive time-out blames the network",
         1000,
         {{0, 3, 100, 0, 0, 0}, {3, 3, kRecvTimeoutMs + 1, 0, 0, 0}},
         {0, 0},
         {0, 0, 0, 0, true}},
        {"a sample exactly the time-out old does not",
         1000,
         {{0, 3, kRecvTimeoutMs, 0, 0, 0}},
         {0},
         {0, 0, 0, 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStatistics statistics;
        std::vector<std::shared_ptr<FakeConnection>> fakes;
        const auto connections = makeLinks(c.links, &fakes);
        TickContext context;
        context.nowMs = kNow;
        context.lastRecvMs = c.lastRecvAgo < 0 ? 0 : kNow - c.lastRecvAgo;
        context.quietTimeMs = kQuietMs;
        context.recvTimeoutMs = kRecvTimeoutMs;
        std::vector<int> flags;
        const TickTraffic got =
            statistics.tick(connections, context, [&](const std::shared_ptr<Connection>& connection, int f) {
                EXPECT_EQ(connections.at(flags.size()), connection) << "hook called in the order given";
                flags.push_back(f);
            });
        EXPECT_EQ(c.wantFlags, flags);
        EXPECT_EQ(c.want.mobileSent, got.mobileSent);
        EXPECT_EQ(c.want.mobileRecv, got.mobileRecv);
        EXPECT_EQ(c.want.fixedSent, got.fixedSent);
        EXPECT_EQ(c.want.fixedRecv, got.fixedRecv);
        EXPECT_EQ(c.want.byNet, got.byNet);
        for (const auto& f : fakes) EXPECT_EQ(1, f->aliveChecks.load());
    }
}

// The record keeps the last sums of a kind that sent anything: a tick whose
// mobile connections have gone leaves the mobile figures as they were.
TEST(SessionStatisticsTest, TickStoresOnlyTheSumsOfAKindThatSent) {
    SessionStatistics statistics;
    std::vector<std::shared_ptr<FakeConnection>> fakes;
    TickContext context;
    context.nowMs = kNow;
    context.quietTimeMs = kQuietMs;
    context.recvTimeoutMs = kRecvTimeoutMs;
    auto both = makeLinks({{0, 3, 0, 0, 100, 200}, {4, 3, 0, 0, 300, 400}}, &fakes);
    statistics.tick(both, context, nullptr);
    auto fixedOnly = makeLinks({{0, 3, 0, 0, 500, 600}}, &fakes);
    context.nowMs += 10;
    statistics.tick(fixedOnly, context, nullptr);
    const SessionStat s = statistics.snapshot();
    EXPECT_EQ(500u, s.tickFixedBytesSent);
    EXPECT_EQ(600u, s.tickFixedBytesRecv);
    EXPECT_EQ(300u, s.tickMobileBytesSent);
    EXPECT_EQ(400u, s.tickMobileBytesRecv);
    // The tick adds nothing to the close-time sums.
    EXPECT_EQ(0u, s.bytesSent);
}

// The statistics lines of the tick come on the first tick and then at most
// once per ten seconds.
TEST(SessionStatisticsTest, TickLinesAreLoggedOncePerInterval) {
    const int savedLevel = logLevel();
    setLogLevel(kLogVerbose);
    SessionStatistics statistics;
    std::vector<std::shared_ptr<FakeConnection>> fakes;
    auto connections = makeLinks({{0, 3, 0, 0, 1, 1}, {4, 3, 0, 0, 1, 1}}, &fakes);
    TickContext context;
    context.quietTimeMs = kQuietMs;
    context.recvTimeoutMs = kRecvTimeoutMs;
    test::LogCapture log;
    const struct {
        int64_t atMs;
        int wantLines;  // connection lines so far
    } ticks[] = {{0, 2},
                 {5000, 2},
                 {SessionStatistics::kLogIntervalMs, 2},
                 {SessionStatistics::kLogIntervalMs + 1, 4}};
    for (const auto& t : ticks) {
        context.nowMs = kNow + t.atMs;
        statistics.tick(connections, context, nullptr);
        EXPECT_EQ(t.wantLines, log.count("Stat M.")) << t.atMs;
    }
    setLogLevel(savedLevel);
}

// Close and the first error add every connection's counters into the sums;
// a counter that a connection does not have adds 0.
TEST(SessionStatisticsTest, CollectedConnectionsAddUpByKind) {
    SessionStatistics statistics;
    struct Figures {
        int networkType;
        int64_t sent, recv, pktSent, pktRecv;
        int64_t retrans, early;  // -1: the connection has no such counter
    };
    const Figures figures[] = {
        {0, 1000, 2000, 10, 20, 3, 1},
        {2, 4000, 8000, 40, 80, -1, -1},
        {5, 1, 2, 1, 2, 5, -1},
        {1, 7, 9, 7, 9, -1, 4},
    };
    for (const Figures& f : figures) {
        FakeConnection c;
        c.setConnectionConfig(kConnectionNetType, f.networkType);
        c.setMonitor(kMonitorBytesSent, f.sent);
        c.setMonitor(kMonitorBytesRecv, f.recv);
        c.setMonitor(kMonitorPacketsSent, f.pktSent);
        c.setMonitor(kMonitorPacketsRecv, f.pktRecv);
        if (f.retrans >= 0) c.setMonitor(kMonitorBsxRetransmits, f.retrans);
        if (f.early >= 0) c.setMonitor(kMonitorBsxEarlyRetransmits, f.early);
        statistics.collectConnection(c);
    }
    const SessionStat s = statistics.snapshot();
    EXPECT_EQ(5008u, s.bytesSent);
    EXPECT_EQ(10011u, s.bytesRecv);
    EXPECT_EQ(58, s.pktSent);
    EXPECT_EQ(111, s.pktRecv);
    EXPECT_EQ(1007u, s.fixedBytesSent);
    EXPECT_EQ(2009u, s.fixedBytesRecv);
    EXPECT_EQ(17, s.fixedPktSent);
    EXPECT_EQ(29, s.fixedPktRecv);
    EXPECT_EQ(4001u, s.mobileBytesSent);
    EXPECT_EQ(8002u, s.mobileBytesRecv);
    EXPECT_EQ(41, s.mobilePktSent);
    EXPECT_EQ(82, s.mobilePktRecv);
    EXPECT_EQ(8, s.pktRetransmitted);
    EXPECT_EQ(5, s.pktEarlyRetransmitted);
}

// The second connection entered names the second channel's kind; later ones
// do not change it.
TEST(SessionStatisticsTest, SecondOpenedConnectionNamesTheSecondChannel) {
    struct Case {
        std::vector<bool> tcp;  // per connection opened
        int want;
    };
    const Case cases[] = {{{true}, 0}, {{true, true}, 1}, {{true, false}, 2}, {{false, true, false}, 1}};
    for (const Case& c : cases) {
        SessionStatistics statistics;
        for (bool tcp : c.tcp) statistics.countOpenedConnection(tcp);
        EXPECT_EQ(c.want, statistics.snapshot().secondChannel);
        EXPECT_EQ(static_cast<int>(c.tcp.size()), statistics.snapshot().connectionsOpened);
    }
}

}  // namespace
}  // namespace brisel
