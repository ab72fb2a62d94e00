/*
 * Checks the speed test end to end over loopback, and the manager's sample arithmetic on its own.
 * The end-to-end tests share the process-wide test object, so the fixture stops it after each one;
 * they compare the recorded order of notices and the triples that came with them.
 * RecordingCallback is called from the service thread and from the window thread, hence its mutex.
 * The last test needs no network: it feeds samples straight into a CNetworkMgr and reads its
 * getters.
 */
#include "gamelink/env/nettest/netspeedtest.h"

#include "gamelink/env/nettest/network_mgr.h"
#include "gamelink/env/nettest/nettest_errors.h"
#include "gamelink/env/nettest/nettest_timings.h"
#include "tests/peers/speedtest/speedtest_peer.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace env {
namespace {

// Bounds the wait for a notice, so a missing one fails the test instead of blocking it.
constexpr auto kDeadline = std::chrono::seconds(60);

// Records notices as words: "start", "download", "latency", "finish",
// "error 20103"; the triples are kept apart.
class RecordingCallback : public NetSpeedTestCallback {
public:
    void onSpeedTestStart() override { add("start"); }
    void onDownloadResult(uint32_t largest, uint32_t smallest, uint32_t average) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Stored under the same lock as the word, so whoever sees "download" in the events also
        // finds its triple.
        m_download = {largest, smallest, average};
        addLocked("download");
    }
    void onUploadResult(uint32_t, uint32_t, uint32_t) override { add("upload"); }
    void onLatencyResult(uint32_t largest, uint32_t smallest, uint32_t average) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latency = {largest, smallest, average};
        addLocked("latency");
    }
    void onSpeedTestFinish() override { add("finish"); }
    void onSpeedTestError(int module, int code, int subCode, const char* msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errorText = msg;
        addLocked("error " + std::to_string(module) + "/" + std::to_string(code) + "/" +
                  std::to_string(subCode));
    }
    // Matches by prefix, so "error" finds "error 3/20103/0" whatever its numbers are. Earlier
    // events are searched too, so a notice that came before the call is not missed.
    bool waitFor(const std::string& word) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] {
            for (const std::string& e : m_events)
                if (e.compare(0, word.size(), word) == 0) return true;
            return false;
        });
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<uint32_t> download() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_download;
    }
    std::vector<uint32_t> latency() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latency;
    }
    std::string errorText() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errorText;
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        addLocked(e);
    }
    // The caller must hold m_mutex. The callbacks that also store values call this directly, since
    // add() would lock the same non-recursive mutex a second time.
    void addLocked(const std::string& e) {
        m_events.push_back(e);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<uint32_t> m_download, m_latency;
    std::string m_errorText;
};

// Gives the tests short timings and returns the shared test object to idle afterwards.
class NetSpeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = netTestTimings();
        setTimings(1500, 300);
    }
    void TearDown() override {
        // Needed because a test that has ended still refuses a new start(). On an idle object
        // there is no thread to join and the call has no effect on the next test.
        test->stop();
        setNetTestTimings(m_saved);
    }
    void setTimings(int64_t downloadMs, int64_t attemptMs) {
        // Built from the saved values, so a second call in a test body replaces both durations and
        // leaves the other timings alone.
        NetTestTimings t = m_saved;
        t.downloadDurationMs = downloadMs;
        t.latencyAttemptTimeoutMs = attemptMs;
        setNetTestTimings(t);
    }
    INetSpeedTest* test = NetSpeedTestFactory::instance();
    NetTestTimings m_saved;
};

TEST_F(NetSpeedTest, DownloadsThenMeasuresLatencyOnTheGivenPortThenFinishes) {
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start());  // a port of the system's choosing, not the default
    peer.setRate(1024 * 1024);
    RecordingCallback callback;
    ASSERT_TRUE(test->start("127.0.0.1", static_cast<unsigned>(peer.port()), &callback));
    ASSERT_TRUE(callback.waitFor("finish"));
    // A finished test holds its place until stop.
    RecordingCallback other;
    EXPECT_FALSE(test->start("127.0.0.1", static_cast<unsigned>(peer.port()), &other));
    // Joins the service thread, so the events compared below are complete.
    test->stop();
    const std::vector<std::string> expected = {"start", "download", "latency", "finish"};
    // Comparing the whole list checks the order and also that no "upload" notice came.
    EXPECT_EQ(callback.events(), expected);
    std::vector<uint32_t> down = callback.download();
    EXPECT_GT(down.at(2), 0u);
    // Triples are ordered largest, smallest, average, so index 0 bounds index 2 from above and
    // index 1 from below.
    EXPECT_GE(down.at(0), down.at(2));
    EXPECT_LE(down.at(1), down.at(2));
    std::vector<uint32_t> latency = callback.latency();
    EXPECT_GE(latency.at(1), 1u);
    // 300 ms is the attempt time-out from SetUp(); a completed connect has to be faster.
    EXPECT_LT(latency.at(0), 300u);
    // Five transfers and, after them, five connects of the latency phase.
    // A connect is done once the kernel completed it, before the peer's
    // accept thread has counted it, so the count is waited for (a generous
    // bound for a slow run).
    EXPECT_EQ(peer.targets().size(), 5u);
    EXPECT_TRUE(peer.waitForConnections(10, 10000)) << peer.connections();
    EXPECT_TRUE(other.events().empty());
}

TEST_F(NetSpeedTest, StartRejectsBadArguments) {
    RecordingCallback callback;
    struct Case {
        const char* host;
        unsigned port;
        NetSpeedTestCallback* callback;
    };
    // Each row breaks one condition: the ports lie just outside 1 to 65535, and the others lack a
    // host or a callback.
    const Case cases[] = {
        {"127.0.0.1", 0, &callback}, {"127.0.0.1", 65536, &callback}, {"", 20007, &callback},
        {nullptr, 20007, &callback}, {"127.0.0.1", 20007, nullptr},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the null host gets a printable
        // name.
        SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + ":" + std::to_string(c.port));
        EXPECT_FALSE(test->start(c.host, c.port, c.callback));
    }
    EXPECT_TRUE(callback.events().empty());
}

TEST_F(NetSpeedTest, StopDuringTheDownloadGivesNoResultsAndNoFinish) {
    // The download lasts far longer than the five requests need to arrive, so stop() falls inside
    // that phase.
    setTimings(60000, 300);
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start());
    RecordingCallback callback;
    ASSERT_TRUE(test->start("127.0.0.1", static_cast<unsigned>(peer.port()), &callback));
    ASSERT_TRUE(peer.waitForRequests(5, 60000));
    test->stop();
    // The start notice comes before the bandwidth phase begins, so it is certain to be there once
    // requests have arrived.
    EXPECT_EQ(callback.events(), std::vector<std::string>{"start"});
}

TEST_F(NetSpeedTest, ALatencyPhaseWithoutAnyConnectIsReportedAsAFailure) {
    setTimings(1000, 100);
    test_support::UnansweringListener unanswering;
    RecordingCallback callback;
    ASSERT_TRUE(test->start("127.0.0.1", static_cast<unsigned>(unanswering.port()), &callback));
    // Waits for the error, since a failed latency phase never sends "finish".
    ASSERT_TRUE(callback.waitFor("error"));
    test->stop();
    const std::vector<std::string> expected = {"start", "download", "error 3/20103/0"};
    EXPECT_EQ(callback.events(), expected);
    // The download phase still reports when no sample arrived, with zeros in all three places.
    EXPECT_EQ(callback.download(), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(callback.errorText(), kNetTestTextLatency);
}

}  // namespace
}  // namespace env
}  // namespace client
}  // namespace cg

namespace cg {
namespace client {
namespace env {
namespace {

// The manager's getters over the samples its engines gave: largest and
// smallest as they come, averages once a phase finished. A latency result
// whose high half is set (the -1 of a phase without a connect) is always
// the largest and never the smallest.
TEST(NetworkMgrGetters, FoldTheEngineSamples) {
    CNetworkMgr manager;
    IBandwidthNotfifyHandler& bandwidth = manager;
    ILatencyNotfifyHandler& latency = manager;
    // Samples are bytes per ms and the getters give bit/s, a factor of 8 * 1000: 300 becomes
    // 2400000, 100 becomes 800000, and the average of 200 becomes 1600000.
    for (uint32_t bytesPerMs : {300u, 100u, 200u}) bandwidth.onDownloadSpeed(bytesPerMs);
    bandwidth.onUploadSpeed(50);
    // The -1 stands in the middle, so the largest and smallest must be right both when it arrives
    // and when a normal sample follows it.
    for (int64_t ms : {int64_t{20}, int64_t{-1}, int64_t{10}}) latency.onLatency(ms);

    // Starting from 1 shows that the getter really writes the 0 expected below.
    uint32_t down = 1, up = 1, ms = 1;
    EXPECT_TRUE(manager.getBandwidthAverage(down, up));
    EXPECT_EQ(down, 0u) << "no average before the phase finished";
    // The finish notices make the averages available; the samples alone leave them at 0.
    bandwidth.onDownloadFinished();
    bandwidth.onUploadFinished();
    latency.onFinished();

    struct Case {
        const char* what;
        // Member pointers let one loop run the same checks on the largest, smallest and average
        // getters.
        bool (CNetworkMgr::*pair)(uint32_t&, uint32_t&);
        bool (CNetworkMgr::*single)(uint32_t&);
        uint32_t download, upload, latency;
    } const cases[] = {
        {"max", &CNetworkMgr::getBandwidthMax, &CNetworkMgr::getLatencyMax, 2400000, 400000, 0xFFFFFFFFu},
        {"min", &CNetworkMgr::getBandwidthMin, &CNetworkMgr::getLatencyMin, 800000, 400000, 10},
        // (20 + 0xFFFFFFFF + 10) in 32 bits, over three.
        {"average", &CNetworkMgr::getBandwidthAverage, &CNetworkMgr::getLatencyAverage, 1600000, 400000, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE((manager.*c.pair)(down, up));
        EXPECT_TRUE((manager.*c.single)(ms));
        EXPECT_EQ(down, c.download);
        EXPECT_EQ(up, c.upload);
        // For the average, 20 + 0xFFFFFFFF wraps to 19, adding 10 gives 29, and 29 / 3 is 9 in
        // whole numbers. The smallest is 10 because the -1 is left out there.
        EXPECT_EQ(ms, c.latency);
    }
}

}  // namespace
}  // namespace env
}  // namespace client
}  // namespace cg
