/*
 * Checks the latency test over loopback, against listeners that complete the handshake, a port
 * that refuses and a listener that never answers. The fixture shortens the time-out of a connect
 * attempt, and RecordingCallback collects results from the worker thread under a mutex. Tests wait
 * for a result or stop the run early, and read the recorded values after stop(), when the worker
 * has been joined.
 */
#include "gamelink/env/nettest/netlatencytest.h"

#include "gamelink/env/nettest/nettest_timings.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace cg {
namespace client {
namespace env {
namespace {

// Bounds the wait for a result, so a lost callback shows as a failure and not as a hang.
constexpr auto kDeadline = std::chrono::seconds(60);

class RecordingCallback : public NetLatencyTestCallback {
public:
    void onLatencyTestResult(int64_t latencyMs) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(latencyMs);
        m_changed.notify_all();
    }
    void onLatencyTestError(int, int, int, const char*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_errors;
        m_changed.notify_all();
    }
    // The predicate looks at the stored results, so one that arrived before this call ends the
    // wait at once. An error callback wakes the wait but does not satisfy it.
    bool waitForResult() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [this] { return !m_results.empty(); });
    }
    std::vector<int64_t> results() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    int errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int64_t> m_results;
    int m_errors = 0;
};

// Stopping comes first because release() takes a stopped test; a failed ASSERT passes through here
// too.
struct TestDeleter {
    void operator()(INetLatencyTest* test) const {
        test->stop();
        NetLatencyTestFactory::release(test);
    }
};
using TestPtr = std::unique_ptr<INetLatencyTest, TestDeleter>;

class NetLatencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = netTestTimings();
        NetTestTimings timings = m_saved;
        // Keeps the unanswered case short: five attempts of 200 ms take about one second before -1
        // is reported.
        timings.latencyAttemptTimeoutMs = 200;
        setNetTestTimings(timings);
    }
    void TearDown() override { setNetTestTimings(m_saved); }

    NetTestTimings m_saved;
};

// A listener that accepts (the kernel completes the handshake from the queue).
struct AcceptingListener {
    test_support::LoopbackSocket socket;
    // Nobody calls accept(), so completed connects stay in the queue; 64 places are ample for the
    // five connects of a run, even when a test uses the listener twice.
    AcceptingListener() { ::listen(socket.fd(), 64); }
    int port() const { return socket.port(); }
};

TEST_F(NetLatencyTest, ReportsOneResultPerTargetKind) {
    struct Case {
        const char* name;
        std::function<int()> makeTarget;  // returns the port; the target lives in the case's holder
        bool connects;
    };
    AcceptingListener accepting;
    test_support::RefusingPort refusing;
    test_support::UnansweringListener unanswering;
    // An unbound socket would give a meaningless port and make the cases below fail for the wrong
    // reason.
    ASSERT_TRUE(accepting.socket.bound() && refusing.bound() && unanswering.bound());
    const Case cases[] = {
        {"accepting listener", [&] { return accepting.port(); }, true},
        // A refused connect is answered by the peer and counts as a set-up time.
        {"refusing port", [&] { return refusing.port(); }, true},
        {"listener that never answers", [&] { return unanswering.port(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        TestPtr test(NetLatencyTestFactory::create());
        ASSERT_TRUE(test->start("127.0.0.1", c.makeTarget(), &callback));
        ASSERT_TRUE(callback.waitForResult());
        // Still counted as running after the result, until stop.
        EXPECT_TRUE(test->isRunning());
        // Joins the worker, so the list read next can no longer grow and a second result would
        // show in its size.
        test.reset();
        std::vector<int64_t> results = callback.results();
        ASSERT_EQ(results.size(), 1u);
        if (c.connects) {
            EXPECT_GE(results[0], 1);  // a same-millisecond connect counts as 1 ms
            // A completed connect must have stayed under the 200 ms attempt time-out set in
            // SetUp().
            EXPECT_LT(results[0], 200);
        } else {
            EXPECT_EQ(results[0], -1);
        }
        EXPECT_EQ(callback.errors(), 0);
    }
}

TEST_F(NetLatencyTest, StartRejectsAMissingHostAndKeepsARunningTest) {
    RecordingCallback callback;
    TestPtr test(NetLatencyTestFactory::create());
    EXPECT_FALSE(test->start(nullptr, 80, &callback));
    EXPECT_FALSE(test->start("", 80, &callback));
    EXPECT_FALSE(test->isRunning());

    AcceptingListener first;
    test_support::UnansweringListener second;
    ASSERT_TRUE(test->start("127.0.0.1", first.port(), &callback));
    // The second start changes nothing: the result is the first target's.
    RecordingCallback other;
    EXPECT_TRUE(test->start("127.0.0.1", second.port(), &other));
    ASSERT_TRUE(callback.waitForResult());
    test->stop();
    EXPECT_FALSE(test->isRunning());
    // Tells the two targets apart: the unanswering second one would have given -1.
    EXPECT_GE(callback.results().at(0), 1);
    EXPECT_TRUE(other.results().empty());

    // After stop the object takes a new test.
    RecordingCallback again;
    // Needs the stop() above; without it start() would return true and keep the old run, and again
    // would never get a result.
    ASSERT_TRUE(test->start("127.0.0.1", first.port(), &again));
    EXPECT_TRUE(again.waitForResult());
}

TEST_F(NetLatencyTest, StopEndsTheWholeRunWithoutAResult) {
    NetTestTimings timings = netTestTimings();
    timings.latencyAttemptTimeoutMs = 20000;  // five of these would outlast the test's time-out
    setNetTestTimings(timings);
    test_support::UnansweringListener unanswering;
    RecordingCallback callback;
    TestPtr test(NetLatencyTestFactory::create());
    ASSERT_TRUE(test->start("127.0.0.1", unanswering.port(), &callback));
    // Called while the first attempt can still be waiting for an answer, so stop() has to cut that
    // wait short and also skip the remaining attempts.
    test->stop();
    EXPECT_FALSE(test->isRunning());
    EXPECT_TRUE(callback.results().empty());
    EXPECT_EQ(callback.errors(), 0);
}

}  // namespace
}  // namespace env
}  // namespace client
}  // namespace cg
