// After three failed uploads in a row, the stop discards what is still
// queued instead of trying on (a process of its own: the stop is once).

#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"
#include "gamelink/report/report_log_test_support.h"
#include "tests/peers/http/http_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using gamelink::report::report_log_upload_waits;

constexpr char kPath[] = "/morvapc/log";

// Polls without sleeping and gives up after 30 seconds, so a condition that never comes true fails
// the test instead of blocking it.
template <class Condition>
bool waitUntil(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Lets the test hold the peer's handler inside a request. entered counts the requests that reached
// the handler; mutex guards both fields.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = true;
    int entered = 0;
};

TEST(ReportLogDiscard, ThreeFailuresInARowDropTheRestAtStop) {
    auto gate = std::make_shared<Gate>();
    http_peer::HttpPeer peer;
    ASSERT_TRUE(peer.start());
    // The handler shares ownership of the gate, which therefore lives as long as the handler is
    // kept. An open gate lets a request pass at once; a closed one holds it for at most 30
    // seconds.
    peer.route("POST", kPath, [gate](const http_peer::Request&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        ++gate->entered;
        gate->cond.notify_all();
        gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        return http_peer::Reply(500, "{}");
    });
    report_log_test::Sandbox sandbox("[log]\nupload_url = " + peer.baseUrl() + "\n");

    gamelink::report::report_log_set_initialized(true);
    gamelink::report::report_log_set_poll_interval_ms(3600 *
                                                      1000);  // only bursts and the stop wake the sender
    gamelink::report::report_log_init();
    ASSERT_TRUE(waitUntil([] { return report_log_upload_waits() > 0; }));
    for (size_t failed = 1; failed <= 3; ++failed) {
        // The count is read before the lines are logged, so its later rise means that the sender
        // found the queue empty again. The next round then starts from an idle sender.
        unsigned long long waits = report_log_upload_waits();
        for (int i = 0; i < 10; ++i) report_log(REPORT_LOG_INFO, "d.cpp", "d", i, "round %zu", failed);
        ASSERT_TRUE(peer.waitForRequests(failed, 30000, kPath));
        ASSERT_TRUE(waitUntil([&] { return report_log_upload_waits() > waits; }));
    }

    // A fourth upload hangs in the service while lines pile up and the stop comes.
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = false;
    }
    for (int i = 0; i < 10; ++i) report_log(REPORT_LOG_INFO, "d.cpp", "d", i, "round 4");
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        // Three failed rounds plus the held request make 4. From here on the sender is busy and
        // new lines stay queued.
        ASSERT_TRUE(gate->cond.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered == 4; }));
    }
    for (int i = 0; i < 150; ++i) report_log(REPORT_LOG_INFO, "d.cpp", "d", i, "left behind");
    std::thread stopper([] { gamelink::report::report_log_stop(); });
    // The gate opens only after the stop flag is set, so the fourth reply reaches a sender that is
    // already stopping.
    ASSERT_TRUE(waitUntil([] { return gamelink::report::report_log_stopped(); }));
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->cond.notify_all();
    stopper.join();

    // The fourth request was under way before the stop; a fifth would mean that some of the 150
    // remaining lines were still sent.
    EXPECT_EQ(peer.requests(kPath).size(), 4u);
    for (const auto& request : peer.requests())
        EXPECT_EQ(request.body.find("left behind"), std::string::npos);
}

}  // namespace
