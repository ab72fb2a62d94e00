/*
 * Checks the bandwidth test end to end over loopback, against a speed-test peer and a port that
 * refuses. A test sets the download duration through the fixture, starts a transfer run with a
 * RecordingCallback, waits for the callback or for the peer's requests, then stops and compares
 * what was recorded. Callbacks arrive on another thread, so the recorder guards its state with a
 * mutex. The callback is declared before the TestPtr, so the test is stopped and released while
 * its callback still exists.
 */
#include "gamelink/env/nettest/netbandwidthtest.h"

#include "gamelink/env/nettest/nettest_errors.h"
#include "gamelink/env/nettest/nettest_timings.h"
#include "tests/peers/speedtest/speedtest_peer.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace cg {
namespace client {
namespace env {
namespace {

// Bounds the wait for a callback, so a run that never reports fails the test instead of hanging
// it.
constexpr auto kDeadline = std::chrono::seconds(60);

// Arguments of the callbacks received. The flags result and error tell which kind arrived; the
// other fields keep their zeros until then.
struct Outcome {
    bool result = false;
    int64_t downMax = 0, downMin = 0, downAvg = 0, upMax = 0, upMin = 0, upAvg = 0;
    bool error = false;
    int module = 0, code = 0, subCode = 0;
    std::string msg;
};

class RecordingCallback : public NetBandwidthTestCallback {
public:
    void onBandwidthTestResult(int64_t downMax, int64_t downMin, int64_t downAvg, int64_t upMax,
                               int64_t upMin, int64_t upAvg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome.result = true;
        m_outcome.downMax = downMax;
        m_outcome.downMin = downMin;
        m_outcome.downAvg = downAvg;
        m_outcome.upMax = upMax;
        m_outcome.upMin = upMin;
        m_outcome.upAvg = upAvg;
        // Counts both kinds of callback, so a test can prove that exactly one arrived, or none.
        ++m_calls;
        m_changed.notify_all();
    }
    void onBandwidthTestError(int module, int code, int subCode, const char* msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome.error = true;
        m_outcome.module = module;
        m_outcome.code = code;
        m_outcome.subCode = subCode;
        // Copied into a std::string, so the text can be compared after the callback has returned.
        m_outcome.msg = msg;
        ++m_calls;
        m_changed.notify_all();
    }
    // Waits for a result or an error. The predicate tests the count, so a callback that came
    // before this call is seen too; false means the deadline passed.
    bool wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [this] { return m_calls > 0; });
    }
    Outcome outcome() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcome;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Outcome m_outcome;
    int m_calls = 0;
};

// Stops before releasing, also when a failed ASSERT leaves the test body early.
struct TestDeleter {
    void operator()(INetBandwidthTest* test) const {
        test->stop();
        NetBandwidthTestFactory::release(test);
    }
};
using TestPtr = std::unique_ptr<INetBandwidthTest, TestDeleter>;

// The timings outlive a single test object, so SetUp() saves them and TearDown() puts them back
// for the tests that follow.
class NetBandwidthTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = netTestTimings(); }
    void TearDown() override { setNetTestTimings(m_saved); }
    void setDuration(int64_t ms) {
        // Starts from the saved values, so only the download duration differs from them.
        NetTestTimings t = m_saved;
        t.downloadDurationMs = ms;
        setNetTestTimings(t);
    }
    NetTestTimings m_saved;
};

TEST_F(NetBandwidthTest, MeasuresTheServersRateOverFiveTransfers) {
    constexpr int64_t kRate = 2 * 1024 * 1024;  // bytes per second, all transfers together
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start());
    peer.setRate(kRate);
    setDuration(3000);
    RecordingCallback callback;
    TestPtr test(NetBandwidthTestFactory::create());
    ASSERT_TRUE(test->start("127.0.0.1", peer.port(), &callback));
    ASSERT_TRUE(callback.wait());
    test.reset();
    Outcome o = callback.outcome();
    ASSERT_TRUE(o.result) << o.msg;
    // 2 * 1024 * 1024 bytes/s * 8 = 16777216 bit/s. With the 15 % tolerance the average may lie
    // between about 14.26 and 19.29 million.
    const double expected = kRate * 8.0;  // bit/s
    EXPECT_NEAR(static_cast<double>(o.downAvg), expected, expected * 0.15);
    EXPECT_GE(o.downMax, o.downAvg);
    EXPECT_LE(o.downMin, o.downAvg);
    EXPECT_GT(o.downMin, 0);
    // Nothing measures uploads.
    EXPECT_EQ(o.upMax, 0);
    // Without a sample the smallest value is -1, while the largest and the average are 0.
    EXPECT_EQ(o.upMin, -1);
    EXPECT_EQ(o.upAvg, 0);
    std::vector<std::string> targets = peer.targets();
    EXPECT_EQ(targets.size(), 5u);
    for (const std::string& t : targets) EXPECT_EQ(t, "/Test216MB.dat");
}

TEST_F(NetBandwidthTest, NoSampleGivesTheNoDownloadErrorWithTheLastFailure) {
    setDuration(1000);
    speedtest_peer::SpeedTestPeer stalling;
    ASSERT_TRUE(stalling.start());
    stalling.setStall(true);
    test_support::RefusingPort refusing;
    struct Case {
        const char* name;
        int port;
        int subCode;
        std::string failure;
    };
    const Case cases[] = {
        // Nothing failed yet when the time is up: only the target follows.
        {"server that stalls", stalling.port(), 0, ""},
        {"port that refuses", refusing.port(), ECONNREFUSED, "WinHttpSendRequest failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        TestPtr test(NetBandwidthTestFactory::create());
        ASSERT_TRUE(test->start("127.0.0.1", c.port, &callback));
        ASSERT_TRUE(callback.wait());
        // Stopping first makes the count of calls checked below final.
        test.reset();
        Outcome o = callback.outcome();
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.module, kNetTestModule);
        EXPECT_EQ(o.code, kNetTestErrorNoDownload);
        EXPECT_EQ(o.subCode, c.subCode);
        EXPECT_EQ(o.msg, c.failure + ", 127.0.0.1:" + std::to_string(c.port));
        EXPECT_EQ(callback.calls(), 1);
    }
}

TEST_F(NetBandwidthTest, StartRejectsAMissingHostAndKeepsARunningTest) {
    setDuration(1000);
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start());
    RecordingCallback callback;
    RecordingCallback other;
    TestPtr test(NetBandwidthTestFactory::create());
    EXPECT_FALSE(test->start("", peer.port(), &callback));
    EXPECT_FALSE(test->start(nullptr, peer.port(), &callback));
    EXPECT_FALSE(test->isRunning());
    ASSERT_TRUE(test->start("127.0.0.1", peer.port(), &callback));
    // Returns true but leaves the first run and its callback in place, so other must stay silent.
    EXPECT_TRUE(test->start("127.0.0.1", peer.port(), &other));
    ASSERT_TRUE(callback.wait());
    test->stop();
    EXPECT_FALSE(test->isRunning());
    EXPECT_EQ(other.calls(), 0);
}

TEST_F(NetBandwidthTest, StopDuringTheTransfersReturnsWithoutACallback) {
    // Far longer than the five requests need to arrive, so the run is still transferring when
    // stop() is called.
    setDuration(60000);
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start());
    RecordingCallback callback;
    TestPtr test(NetBandwidthTestFactory::create());
    ASSERT_TRUE(test->start("127.0.0.1", peer.port(), &callback));
    ASSERT_TRUE(peer.waitForRequests(5, 60000));
    test->stop();
    EXPECT_EQ(callback.calls(), 0);
}

}  // namespace
}  // namespace env
}  // namespace client
}  // namespace cg
