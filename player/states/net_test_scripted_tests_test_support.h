#pragma once

// Latency and bandwidth tests that answer from a script, for the tests and
// the benchmark of the network-test state. Each target ("host:port") has
// an outcome: a figure, an error or a refused start; holdAnswers keeps
// every answer back until it is cleared. An answer comes from a worker thread of the test, as the
// client core's tests deliver theirs; stop() joins that worker, so no
// callback follows a stop. Unscripted targets answer latency 10 ms and
// 20 Mbit/s.
//
// Threads: the state's thread starts and stops tests; the workers call the
// callbacks; every method of ScriptedTests may be called from any thread.
// The ScriptedTests object outlives its test objects.

#include "gamelink/env/nettest/netbandwidthtest.h"
#include "gamelink/env/nettest/netlatencytest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net_test_scripted {

struct Outcome {
    enum Kind { kResult, kError, kNoStart };
    Kind kind = kResult;
    int64_t latencyMs = 10;
    int64_t downAvg = 20 * 1048576;  // bit/s; max and min are the same
    int64_t upAvg = 0;
    int module = 3, code = 20109, subCode = 0;
    std::string message = "scripted error";
};

inline Outcome latency(int64_t ms) {
    Outcome o;
    o.latencyMs = ms;
    return o;
}
inline Outcome download(int64_t bitsPerSecond, int64_t up = 0) {
    Outcome o;
    o.downAvg = bitsPerSecond;
    o.upAvg = up;
    return o;
}
inline Outcome error(int module, int code, int subCode, std::string message = "scripted error") {
    Outcome o;
    o.kind = Outcome::kError;
    o.module = module;
    o.code = code;
    o.subCode = subCode;
    o.message = std::move(message);
    return o;
}
inline Outcome noStart() {
    Outcome o;
    o.kind = Outcome::kNoStart;
    return o;
}
class ScriptedTests {
public:
    void setLatency(const std::string& target, Outcome outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_latency[target] = outcome;
    }
    void setBandwidth(const std::string& target, Outcome outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bandwidth[target] = outcome;
    }
    // While held, every answer waits (until release or the test's stop).
    void holdAnswers(bool held) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_changed.notify_all();
    }
    // Start calls that were accepted, as "host:port", in order.
    std::vector<std::string> latencyStarts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_latencyStarts;
    }
    std::vector<std::string> bandwidthStarts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bandwidthStarts;
    }
    // Callbacks that have returned so far (their notices are queued).
    int delivered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }
    bool waitDelivered(int count, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_delivered >= count; });
    }
    int alive() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alive;
    }

    cg::client::env::INetLatencyTest* createLatencyTest();
    cg::client::env::INetBandwidthTest* createBandwidthTest();

private:
    friend class ScriptedTest;
    // Accepted: the outcome to give; false for a refused start.
    bool accept(bool latencyTest, const std::string& target, Outcome& outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& script = latencyTest ? m_latency : m_bandwidth;
        auto it = script.find(target);
        outcome = it != script.end() ? it->second : Outcome();
        if (outcome.kind == Outcome::kNoStart) return false;
        (latencyTest ? m_latencyStarts : m_bandwidthStarts).push_back(target);
        return true;
    }

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::map<std::string, Outcome> m_latency, m_bandwidth;
    std::vector<std::string> m_latencyStarts, m_bandwidthStarts;
    bool m_held = false;
    int m_delivered = 0;
    int m_alive = 0;  // test objects not yet deleted
};

// One test object of either kind.
class ScriptedTest : public cg::client::env::INetLatencyTest, public cg::client::env::INetBandwidthTest {
public:
    ScriptedTest(ScriptedTests* owner, bool latencyTest) : m_owner(owner), m_latencyTest(latencyTest) {
        std::lock_guard<std::mutex> lock(owner->m_mutex);
        ++owner->m_alive;
    }
    ~ScriptedTest() override {
        stop();
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        --m_owner->m_alive;
    }

    bool start(const char* host, int port, cg::client::env::NetLatencyTestCallback* callback) override {
        return begin(host, port, callback, nullptr);
    }
    bool start(const char* host, int port, cg::client::env::NetBandwidthTestCallback* callback) override {
        return begin(host, port, nullptr, callback);
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            m_stopping = true;
            m_owner->m_changed.notify_all();
        }
        if (m_worker.joinable()) m_worker.join();
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        m_stopping = false;
        m_running = false;
    }
    bool isRunning() override {
        std::lock_guard<std::mutex> lock(m_owner->m_mutex);
        return m_running;
    }

private:
    bool begin(const char* host, int port, cg::client::env::NetLatencyTestCallback* latency,
               cg::client::env::NetBandwidthTestCallback* bandwidth) {
        if (host == nullptr || *host == '\0') return false;
        if (isRunning()) return true;
        Outcome outcome;
        if (!m_owner->accept(m_latencyTest, std::string(host) + ":" + std::to_string(port), outcome))
            return false;
        {
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            m_running = true;
        }
        if (m_worker.joinable()) m_worker.join();
        m_worker = std::thread([this, outcome, latency, bandwidth] {
            {
                std::unique_lock<std::mutex> lock(m_owner->m_mutex);
                m_owner->m_changed.wait(lock, [this] { return m_stopping || !m_owner->m_held; });
                if (m_stopping) return;
            }
            if (outcome.kind == Outcome::kError) {
                if (latency)
                    latency->onLatencyTestError(outcome.module, outcome.code, outcome.subCode,
                                                outcome.message.c_str());
                if (bandwidth)
                    bandwidth->onBandwidthTestError(outcome.module, outcome.code, outcome.subCode,
                                                    outcome.message.c_str());
            } else {
                if (latency) latency->onLatencyTestResult(outcome.latencyMs);
                if (bandwidth)
                    bandwidth->onBandwidthTestResult(outcome.downAvg, outcome.downAvg, outcome.downAvg,
                                                     outcome.upAvg, outcome.upAvg, outcome.upAvg);
            }
            std::lock_guard<std::mutex> lock(m_owner->m_mutex);
            ++m_owner->m_delivered;
            m_owner->m_changed.notify_all();
        });
        return true;
    }

    ScriptedTests* m_owner;
    const bool m_latencyTest;
    std::thread m_worker;
    bool m_running = false;   // under the owner's mutex
    bool m_stopping = false;  // under the owner's mutex
};

inline cg::client::env::INetLatencyTest* ScriptedTests::createLatencyTest() {
    return new ScriptedTest(this, true);
}
inline cg::client::env::INetBandwidthTest* ScriptedTests::createBandwidthTest() {
    return new ScriptedTest(this, false);
}

}  // namespace net_test_scripted
