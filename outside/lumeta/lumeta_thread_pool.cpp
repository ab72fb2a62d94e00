/*
 * Runs queued tasks on worker threads that share one queue, one mutex and one condition variable.
 * Each worker loops in run() until stop() has set the flag and the queue is empty.
 */
#include "outside/lumeta/lumeta_thread_pool.h"

#include <stdexcept>

namespace lumeta {

ThreadPool::ThreadPool(size_t workers) {
    for (size_t i = 0; i < workers; ++i) m_workers.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) throw std::runtime_error("enqueue on stopped ThreadPool");
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void ThreadPool::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        workers.swap(m_workers);  // a second stop finds none to join
    }
    m_wake.notify_all();
    // Joining happens without the mutex, because the workers need it to drain the queue and leave
    // run().
    for (std::thread& t : workers) t.join();
}

void ThreadPool::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_tasks.empty()) return;  // stopping, and every task has run
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // The lock is released while the task runs, so the task itself may enqueue and other
        // workers can take work.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace lumeta
