#pragma once

// The collector client's worker pool: a fixed set of worker threads taking
// tasks from one FIFO in order.
//
// Threads: enqueue and stop may be called from any thread. Tasks run on the
// workers; a task must not call stop on its own pool. stop() runs every task
// queued before it, then joins the workers; it returns once they ended.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumeta {

class ThreadPool {
public:
    explicit ThreadPool(size_t workers = 1);
    // Stops the pool (see stop) when that has not happened yet.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues a task; throws std::runtime_error("enqueue on stopped
    // ThreadPool") once stop has been called.
    void enqueue(std::function<void()> task);
    // Sets the stop flag, wakes every worker and joins each. Idempotent: a
    // later call returns at once.
    void stop();

private:
    void run();

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

}  // namespace lumeta
