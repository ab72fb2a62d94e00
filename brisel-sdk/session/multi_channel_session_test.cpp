#include "brisel-sdk/session/multi_channel_session.h"

#include <gtest/gtest.h>

#include <cstring>

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/session/session_test_support.h"

namespace brisel {
namespace {

using test::drain;
using test::FakeConnection;
using test::RecordingCallback;
using test::RecordingStatListener;
using test::runOnIo;
using test::waitFor;

// Long enough that no open time-out falls inside a test on a busy machine.
constexpr int kOpenTimeoutMs = 120000;

// A session kind that opens one fake connection per entry of networkTypes and
// records what the base asks of its hooks.
class TestSession : public MultiChannelSession {
public:
    explicit TestSession(std::vector<int> networkTypes = {0})
        : MultiChannelSession(bufferPool(), timerPool(), 9), m_networkTypes(std::move(networkTypes)) {}

    using MultiChannelSession::callbackError;
    using MultiChannelSession::callbackOpen;
    using MultiChannelSession::callbackTryCloseMobileChannel;
    using MultiChannelSession::checkOpenTimeout;
    using MultiChannelSession::checkRecvTimeout;
    using MultiChannelSession::clearConnId;
    using MultiChannelSession::connectionsSnapshot;
    using MultiChannelSession::onTimerCheck;
    using MultiChannelSession::setLastRecvTime;

    // A further connection, from any thread (as the stream session opens its
    // extra channels).
    int openExtra(int networkType) {
        ConnectionOptions o;
        SocketAddr address("127.0.0.1", 9);
        o.address = &address;
        o.openTimeoutMs = 5000;
        o.networkType = networkType;
        int id = -1;
        return openConnection(o, &id) == 0 ? id : -1;
    }

    std::shared_ptr<Connection> connection(int connId) const { return getConnection(connId); }

    std::vector<std::shared_ptr<FakeConnection>> fakes;  // every fake made, unless keepFakes is off
    std::atomic<bool> keepFakes{true};                   // off: the session's references are the only ones
    std::function<void()> onDestroy;                     // given to every fake made from here on
    std::atomic<int> nextOpenResult{-12001};             // what the next fake's open answers
    std::atomic<int> sendAnswer{-1};                     // innerSendFrame result; -1 = the connection's
    std::mutex flagsMutex;
    std::map<int, int> lastFlags;  // connection id -> innerCheckInterval flags

protected:
    std::shared_ptr<Connection> createConnection(const ConnectionOptions& options) override {
        auto c = std::make_shared<FakeConnection>();
        c->onDestroy = onDestroy;
        c->openResult = nextOpenResult.load();
        std::lock_guard<std::mutex> lock(fakesMutex);
        if (keepFakes) fakes.push_back(c);
        return c;
    }
    std::mutex fakesMutex;
    int innerOpenSession(const SocketAddr* address, int timeoutMs) override {
        for (int type : m_networkTypes) {
            ConnectionOptions o;
            o.address = address;
            o.openTimeoutMs = timeoutMs;
            o.networkType = type;
            int id = -1;
            const int r = openConnection(o, &id);
            if (r != 0) return r;
        }
        return 0;
    }
    int innerSendFrame(const unsigned char* data, int length, int type) override {
        std::shared_ptr<FakeConnection> first;
        {
            std::lock_guard<std::mutex> lock(fakesMutex);
            if (fakes.empty()) return -401;
            first = fakes.front();
        }
        return first->send(data, length);
    }
    int innerSendHandshakeReq(const std::shared_ptr<Connection>& c, const unsigned char* d, int n) override {
        return c->send(d, n);
    }
    int innerCheckInterval(const std::shared_ptr<Connection>& c, int flags) override {
        std::lock_guard<std::mutex> lock(flagsMutex);
        lastFlags[c->getConnId()] = flags;
        return 0;
    }
    void innerOnConnectionOpen(const std::shared_ptr<Connection>&) override { callbackOpen(); }
    void innerOnConnectionClose(const std::shared_ptr<Connection>& c) override {}
    int innerOnConnectionRecv(const std::shared_ptr<Connection>&, std::shared_ptr<DataWrapper>) override {
        return 0;
    }
    void innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>&) override {}
    int innerOnSessionError(const std::shared_ptr<Connection>&, int code, const std::string& text) override {
        callbackError(code, text);
        return 0;
    }
    void innerOnSessionReadDone(const std::shared_ptr<Connection>&) override {}
    void innerOnSendResult(const std::shared_ptr<Connection>&, int, int) override {}

private:
    std::vector<int> m_networkTypes;
};

class MultiChannelSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initSdk()); }
    void TearDown() override {
        m_session.reset();
        cleanupSdk();
    }

    std::shared_ptr<TestSession> makeSession(std::vector<int> types = {0}) {
        m_session = std::make_shared<TestSession>(std::move(types));
        m_session->setCallback(m_callback);
        m_session->setStatListener(m_stat);
        return m_session;
    }
    int openSession() {
        SocketAddr address("127.0.0.1", 9);
        return m_session->open(&address, kOpenTimeoutMs);
    }

    std::shared_ptr<TestSession> m_session;
    std::shared_ptr<RecordingCallback> m_callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<RecordingStatListener> m_stat = std::make_shared<RecordingStatListener>();
};

// The user learns of the first error only, its code moved by the run mode
// the session was in.
TEST_F(MultiChannelSessionTest, FirstErrorIsReportedMovedByRunMode) {
    struct Case {
        const char* name;
        bool open;
        int runModeParam;  // -1: not set
        int code;
        int want;
    };
    const Case cases[] = {
        {"before open", false, -1, -12042, -42042},    {"open", true, -1, -12042, -12042},
        {"run mode 2", true, 2, -12049, -52049},       {"run mode 0 just set", true, 0, -12049, -42049},
        {"run mode 1 set again", true, 1, -401, -401}, {"other run mode", true, 7, -12028, -12028},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_callback = std::make_shared<RecordingCallback>();
        auto s = makeSession();
        if (c.open) {
            ASSERT_EQ(0, openSession());
        }
        if (c.runModeParam >= 0) s->setIntParam(MultiChannelSession::kParamRunMode, c.runModeParam);
        runOnIo([&] {
            s->callbackError(c.code, "first");
            s->callbackError(-1, "second");
        });
        drain();
        EXPECT_EQ(std::vector<int>{c.want}, m_callback->errorCodes());
        EXPECT_EQ(std::vector<std::string>{"first"}, m_callback->errorMessages());
        EXPECT_TRUE(s->errorReported());
        // The final statistics go to the listener with the error.
        EXPECT_FALSE(m_stat->stats().empty());
        m_stat = std::make_shared<RecordingStatListener>();
    }
}

TEST_F(MultiChannelSessionTest, SendRefusesBadFramesAndFramesAfterTheError) {
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    const unsigned char byte = 1;
    EXPECT_EQ(-12030, s->send(nullptr, 5));
    EXPECT_EQ(-12030, s->send(&byte, 0));
    EXPECT_EQ(0, s->send(&byte, 1));
    runOnIo([&] { s->callbackError(-10006, "gone"); });
    {
        // A caller sending on into the ended session is told once in the log.
        test::LogCapture log;
        for (int i = 0; i < 50; ++i) EXPECT_EQ(-12044, s->send(&byte, 1));
        EXPECT_EQ(-12044, s->sendFrame(&byte, 1, 0));
        EXPECT_EQ(1, log.count("Fail to send data ,as instance has been finished"));
        // A new open clears the error, and the next ended session is logged again.
        ASSERT_EQ(0, openSession());
        EXPECT_EQ(0, s->send(&byte, 1));
        runOnIo([&] { s->callbackError(-10006, "gone again"); });
        EXPECT_EQ(-12044, s->send(&byte, 1));
        EXPECT_EQ(-12044, s->send(&byte, 1));
        EXPECT_EQ(2, log.count("Fail to send data ,as instance has been finished"));
    }
}

// A connection that takes none or only part of a frame (a full send memory
// answers with a count) ends the session with a non-zero code; a negative
// answer is reported as it stands.
TEST_F(MultiChannelSessionTest, ShortSendEndsTheSessionWithANonZeroCode) {
    struct Case {
        int connectionAnswer;
        int want;
    };
    const Case cases[] = {{0, -12028}, {300, -12028}, {-10008, -10008}, {-12029, -12029}};
    const std::vector<unsigned char> frame(1000, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectionAnswer);
        m_callback = std::make_shared<RecordingCallback>();
        auto s = makeSession();
        ASSERT_EQ(0, openSession());
        ASSERT_EQ(1u, s->fakes.size());
        s->fakes[0]->sendResult = c.connectionAnswer;
        EXPECT_EQ(0, s->send(frame.data(), static_cast<int>(frame.size())));
        drain();
        EXPECT_EQ(std::vector<int>{c.want}, m_callback->errorCodes());
        EXPECT_EQ(-12044, s->send(frame.data(), 1));
    }
}

TEST_F(MultiChannelSessionTest, FramesReachTheConnectionWholeAndInOrder) {
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    std::vector<unsigned char> all;
    // Frames larger than the pooled 100-byte buffers grow them.
    for (int i = 0; i < 50; ++i) {
        std::vector<unsigned char> frame(static_cast<size_t>(1 + i * 37), static_cast<unsigned char>(i));
        ASSERT_EQ(0, s->send(frame.data(), static_cast<int>(frame.size())));
        all.insert(all.end(), frame.begin(), frame.end());
    }
    // Stream frames (type 100 and above) are the derived kind's; the base sends nothing.
    const unsigned char info[3] = {7, 7, 7};
    EXPECT_EQ(0, s->setFrameProcessInfo(info, 3, 5));
    drain();
    EXPECT_EQ(all, s->fakes[0]->sent());
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

// setRecvTimeout drives the tick interval and the quiet time that every
// connection opened afterwards gets as its setting 7.
TEST_F(MultiChannelSessionTest, ReceiveTimeoutSetsTickIntervalAndQuietTime) {
    struct Case {
        int recvTimeout;
        int wantTick;
        int wantQuiet;
    };
    const Case cases[] = {{30000, 10000, 14800}, {10000, 5000, 4800}, {25000, 10000, 12300}, {300, 150, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recvTimeout);
        auto s = makeSession();
        s->setRecvTimeout(c.recvTimeout);
        ASSERT_EQ(0, openSession());
        EXPECT_EQ(c.wantTick, s->tickIntervalMs());
        EXPECT_EQ(c.wantQuiet, s->fakes[0]->getConnectionConfig(kConnectionKeepAliveIdle));
        EXPECT_EQ(30000, s->fakes[0]->getConnectionConfig(kConnectionRecvTimeout));
        EXPECT_EQ(kOpenTimeoutMs, s->fakes[0]->openTimeout.load());
    }
}

TEST_F(MultiChannelSessionTest, OpenedConnectionGetsTheSessionSetup) {
    auto s = makeSession({3});
    s->setText("session-text");
    ASSERT_EQ(0, openSession());
    auto c = s->fakes[0];
    EXPECT_TRUE(c->opened);
    EXPECT_TRUE(c->hasCallback());
    EXPECT_EQ("session-text", c->extraText());
    EXPECT_EQ(3, c->getConnectionConfig(kConnectionNetType));
    EXPECT_EQ(1u, s->connectionsSnapshot().size());
    EXPECT_EQ(1, s->statSnapshot().connectionsOpened);
    EXPECT_EQ(1, s->statSnapshot().runMode);
}

TEST_F(MultiChannelSessionTest, FailedConnectionOpenLeavesTheMapEmpty) {
    // A fake that refuses its open.
    struct Refusing : TestSession {
        std::shared_ptr<Connection> createConnection(const ConnectionOptions& o) override {
            auto c = std::static_pointer_cast<FakeConnection>(TestSession::createConnection(o));
            c->openResult = -12003;
            return c;
        }
    };
    auto refusing = std::make_shared<Refusing>();
    SocketAddr address("127.0.0.1", 9);
    EXPECT_EQ(-12003, refusing->open(&address, 5000));
    EXPECT_TRUE(refusing->connectionsSnapshot().empty());
    EXPECT_EQ(0, refusing->statSnapshot().connectionsOpened);
}

// Receive time-out at a given time: strictly longer than the time-out ends the
// session, with -12042 when the network is to blame, else -12049.
TEST_F(MultiChannelSessionTest, ReceiveTimeoutEndsTheSession) {
    struct Case {
        int64_t lastRecvAgo;  // -1: never received
        bool byNet;
        int wantResult;
        std::vector<int> wantErrors;
    };
    const Case cases[] = {
        {30001, false, -1, {-12049}},
        {30001, true, -1, {-12042}},
        {30000, true, 0, {}},
        {-1, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lastRecvAgo);
        m_callback = std::make_shared<RecordingCallback>();
        auto s = makeSession();
        ASSERT_EQ(0, openSession());
        const int64_t now = 1000000000;
        int result = 0;
        runOnIo([&] {
            s->setLastRecvTime(c.lastRecvAgo < 0 ? 0 : now - c.lastRecvAgo);
            result = s->checkRecvTimeout(now, c.byNet);
        });
        drain();
        EXPECT_EQ(c.wantResult, result);
        EXPECT_EQ(c.wantErrors, m_callback->errorCodes());
        // A time-out releases the connections.
        EXPECT_EQ(c.wantErrors.empty() ? 1u : 0u, s->connectionsSnapshot().size());
    }
}

// Until the session reports itself open (after the proxy handshake, when
// there is one), the open time-out is the limit: a peer that accepts the
// connection and never answers ends the session with the connect time-out
// code, not with a receive time-out much later.
TEST_F(MultiChannelSessionTest, OpenTimeoutCoversTheWholeOpening) {
    struct Case {
        const char* name;
        bool openedFirst;   // callbackOpen before the check
        int64_t checkAtMs;  // after open
        int wantResult;
        std::vector<int> wantErrors;
    };
    const Case cases[] = {
        {"within the open time-out", false, 0, 0, {}},
        {"past it, never opened", false, kOpenTimeoutMs + 1, -1, {-12038}},
        {"past it, opened in time", true, kOpenTimeoutMs + 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_callback = std::make_shared<RecordingCallback>();
        auto s = makeSession();
        ASSERT_EQ(0, openSession());
        const int64_t openedAt = brisel::nowMicros() / 1000;  // not before the session's own stamp
        int result = 0;
        runOnIo([&] {
            if (c.openedFirst) s->callbackOpen();
            result = s->checkOpenTimeout(openedAt + c.checkAtMs);
        });
        drain();
        EXPECT_EQ(c.wantResult, result);
        EXPECT_EQ(c.wantErrors, m_callback->errorCodes());
        EXPECT_EQ(c.wantErrors.empty() ? 1u : 0u, s->connectionsSnapshot().size());
    }
}

// A connection's destructor cancels timers that fire on the input/output
// thread, so it must run there, whichever thread held the last reference.
TEST_F(MultiChannelSessionTest, ConnectionIsDestroyedOnTheIoThread) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<TestSession>&)> endOffIoThread;
    };
    const Case cases[] = {
        {"an extra connection whose open fails",
         [](const std::shared_ptr<TestSession>& s) {
             s->nextOpenResult = -12007;
             EXPECT_EQ(-1, s->openExtra(0));
         }},
        {"the caller holds the last reference after the map let go",
         [](const std::shared_ptr<TestSession>& s) {
             const int id = s->connectionsSnapshot().at(0)->getConnId();
             std::shared_ptr<Connection> held = s->connection(id);
             ASSERT_TRUE(held);
             s->clearConnId(id, false);
             drain();
             held.reset();
         }},
        {"the session released on the caller's thread",
         [this](const std::shared_ptr<TestSession>& s) { m_session.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        auto offIo = std::make_shared<std::atomic<int>>(0);
        {
            auto s = makeSession();
            s->keepFakes = false;
            s->onDestroy = [destroyed, offIo] {
                ++*destroyed;
                if (!test::onIoThread()) ++*offIo;
            };
            ASSERT_EQ(0, openSession());
            c.endOffIoThread(s);
        }
        m_session.reset();
        drain();
        EXPECT_GE(destroyed->load(), 1);
        EXPECT_EQ(0, offIo->load());
    }
}

// The tick: per connection the alive check plus the session's quiet flag
// (raised for the rest of the tick by a connection without keep-alive
// sample), traffic summed by network kind and reported every tick.
TEST_F(MultiChannelSessionTest, TickChecksEveryConnectionAndReportsTraffic) {
    auto s = makeSession({0, 4, 1});
    ASSERT_EQ(0, openSession());
    ASSERT_EQ(3u, s->fakes.size());
    const int64_t now = brisel::nowMicros() / 1000;
    int i = 0;
    for (auto& c : s->fakes) {
        c->setMonitor(kMonitorBytesSent, 1000 * (i + 1));
        c->setMonitor(kMonitorBytesRecv, 100 * (i + 1));
        c->setMonitor(kMonitorKeepAliveRttTime, now);
        c->aliveFlags = i == 2 ? kAliveRecvTimeout : 0;
        ++i;
    }
    runOnIo([&] { s->callbackOpen(); });
    // Only the map's second entry (in map order) has keep-alive samples.
    auto snapshot = s->connectionsSnapshot();
    std::vector<int> order;
    for (auto& c : snapshot) order.push_back(c->getConnId());
    for (auto& c : s->fakes) {
        if (c->getConnId() == order[1]) {
            runOnIo([&] { c->setConnectionConfig(kConnectionKeepAliveRttCount, 3); });
        }
    }
    runOnIo([&] { s->onTimerCheck(); });
    drain();
    std::map<int, int> flags;
    {
        std::lock_guard<std::mutex> lock(s->flagsMutex);
        flags = s->lastFlags;
    }
    ASSERT_EQ(3u, flags.size());
    for (auto& c : s->fakes) {
        EXPECT_EQ(1, c->aliveChecks.load());
        // The first connection in map order has no sample: every one gets the flag.
        const int want = kAliveKeepAliveIdle | (c->aliveFlags.load());
        EXPECT_EQ(want, flags[c->getConnId()]) << c->getConnId();
    }
    auto traffic = m_stat->traffic();
    ASSERT_EQ(1u, traffic.size());
    EXPECT_EQ(2000u, traffic[0].mobileSent);  // network type 4
    EXPECT_EQ(200u, traffic[0].mobileRecv);
    EXPECT_EQ(4000u, traffic[0].fixedSent);  // types 0 and 1
    EXPECT_EQ(400u, traffic[0].fixedRecv);
    EXPECT_EQ(2000u, s->statSnapshot().tickMobileBytesSent);
    EXPECT_EQ(400u, s->statSnapshot().tickFixedBytesRecv);
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

// A connection without a keep-alive sample within the receive time-out makes
// the time-out the network's.
TEST_F(MultiChannelSessionTest, TickAfterSilenceBlamesTheNetworkWithoutKeepAlive) {
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    runOnIo([&] {
        s->callbackOpen();
        s->setLastRecvTime(brisel::nowMicros() / 1000 - 40000);
        s->onTimerCheck();
    });
    drain();
    EXPECT_EQ(std::vector<int>{-12042}, m_callback->errorCodes());
    EXPECT_TRUE(s->connectionsSnapshot().empty());
}

TEST_F(MultiChannelSessionTest, CloseReportsFinalStatisticsAndClosesEveryConnection) {
    auto s = makeSession({0, 2});
    ASSERT_EQ(0, openSession());
    int64_t sent = 0;
    for (auto& c : s->fakes) {
        c->setMonitor(kMonitorBytesSent, 5000);
        c->setMonitor(kMonitorBytesRecv, 7000);
        c->setMonitor(kMonitorPacketsSent, 5);
        c->setMonitor(kMonitorPacketsRecv, 7);
        sent += 5000;
    }
    s->close();
    drain();
    for (auto& c : s->fakes) EXPECT_TRUE(c->closed);
    EXPECT_TRUE(s->connectionsSnapshot().empty());
    auto stats = m_stat->stats();
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ(static_cast<uint64_t>(sent), stats[0].bytesSent);
    EXPECT_EQ(14000u, stats[0].bytesRecv);
    EXPECT_EQ(10, stats[0].pktSent);
    EXPECT_EQ(5000u, stats[0].fixedBytesSent);
    EXPECT_EQ(5000u, stats[0].mobileBytesSent);
    EXPECT_EQ(7, stats[0].mobilePktRecv);
    EXPECT_EQ(2, stats[0].connectionsOpened);
    EXPECT_EQ(1, stats[0].secondChannel);  // the second connection was a TCP one
    // Closing is no error.
    EXPECT_TRUE(m_callback->errorCodes().empty());
    // A session whose connections are all gone still reports on close.
    s->close();
    drain();
    EXPECT_EQ(2u, m_stat->stats().size());
}

TEST_F(MultiChannelSessionTest, MobileChannelsCloseExceptTheOneKept) {
    auto s = makeSession({0, 2, 3, 5, 1, 4});
    ASSERT_EQ(0, openSession());
    const int keep = s->fakes[2]->getConnId();  // type 3
    s->callbackTryCloseMobileChannel(keep);
    drain();
    const bool wantClosed[] = {false, true, false, true, false, true};
    for (size_t i = 0; i < s->fakes.size(); ++i) EXPECT_EQ(wantClosed[i], s->fakes[i]->closed.load()) << i;
    EXPECT_EQ(6u, s->connectionsSnapshot().size());
}

// The caller's setters, connections opened from another thread, and the
// input/output thread's ticks, clears and sends all at once: the map and the
// parameters stay consistent (and a ThreadSanitizer run finds no race).
TEST_F(MultiChannelSessionTest, MapAndParametersAreSafeAcrossThreads) {
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    runOnIo([&] { s->callbackOpen(); });
    std::atomic<int> opened{0};
    // A fixed amount of work on each side: a setter spinning until the others
    // finish would flood the input/output thread with sends on a small
    // machine. The receive time-outs stay far above any run time.
    std::thread setter([&] {
        const unsigned char byte = 1;
        for (int i = 0; i < 2000; ++i) {
            s->setRecvTimeout(120000 + i % 1000);
            s->setText("text " + std::to_string(i));
            s->setIntParam(MultiChannelSession::kParamFastOpen, i);
            s->setStatListener(m_stat);
            s->send(&byte, 1);
            int32_t out = 0;
            s->getInfo(1, &out, 4);
        }
    });
    std::thread opener([&] {
        for (int i = 0; i < 100; ++i) {
            const int id = s->openExtra(i % 6);
            if (id >= 0) {
                ++opened;
                if (i % 2) s->clearConnId(id, false);
            }
        }
    });
    for (int i = 0; i < 100; ++i) runOnIo([&] { s->onTimerCheck(); });
    opener.join();
    setter.join();
    drain();
    EXPECT_EQ(100, opened.load());
    EXPECT_EQ(51u, s->connectionsSnapshot().size());  // the first one and the 50 extra not cleared
    EXPECT_EQ(101, s->statSnapshot().connectionsOpened);
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

TEST_F(MultiChannelSessionTest, SessionReleasedWithWorkQueuedDoesNothing) {
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    const unsigned char byte = 9;
    auto fake = s->fakes[0];
    runOnIo([&] {
        // Queued behind this task: a send and a close of a session that is
        // gone by the time they run.
        s->send(&byte, 1);
        s->close();
        m_session.reset();
        s.reset();
    });
    drain();
    EXPECT_TRUE(fake->sent().empty());
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

// Death tests run first in their binary; the child re-runs this binary
// (threadsafe style), since the network threads are running.
using MultiChannelSessionDeathTest = MultiChannelSessionTest;

// The tick walks the connection map and the connections' unlocked state,
// which only the input/output thread may touch.
TEST_F(MultiChannelSessionDeathTest, TickOffTheIoThreadStopsADebugBuildNamingMethodAndThread) {
#if !BRISEL_DCHECK_IS_ON
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto s = makeSession();
    ASSERT_EQ(0, openSession());
    runOnIo([&] { s->callbackOpen(); });
    EXPECT_DEATH(s->onTimerCheck(),
                 "MultiChannelSession::onTimerCheck\\(.*\\): must run on morva\\.net\\.io, called on ");
    // The same tick where it belongs goes through and reports nothing.
    runOnIo([&] { s->onTimerCheck(); });
    drain();
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

}  // namespace
}  // namespace brisel
