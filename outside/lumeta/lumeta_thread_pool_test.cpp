/*
 * Checks the pool's shutdown behaviour with a single worker: queued tasks still run in order, and
 * a stopped pool refuses new ones. The first test blocks the worker behind a gate, so that tasks
 * can pile up before stop() is called.
 */
#include "outside/lumeta/lumeta_thread_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumeta {
namespace {

TEST(LumetaThreadPoolTest, StopRunsEveryQueuedTaskInOrderOnTheWorker) {
    ThreadPool pool(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    pool.enqueue([open] { open.wait(); });  // holds the worker until the rest are queued
    for (int i = 0; i < 5; ++i) {
        pool.enqueue([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // The gate is opened from another thread because stop() blocks the test thread until the
    // worker ends. The order of the two does not matter.
    std::thread opener([&] { gate.set_value(); });
    pool.stop();  // returns only after the queued tasks ran
    opener.join();
    // No lock is needed to read the vectors here, since stop() has joined the worker that wrote
    // them.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, threads.front());
    }
}

TEST(LumetaThreadPoolTest, EnqueueAfterStopThrowsAndStopIsIdempotent) {
    ThreadPool pool(1);
    pool.stop();
    pool.stop();
    try {
        pool.enqueue([] {});
        FAIL() << "enqueue on a stopped pool did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
    }
}

}  // namespace
}  // namespace lumeta
