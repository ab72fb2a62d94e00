#pragma once

// Starts a bound cpp-httplib server's loop on a thread of its own and returns
// once the server is fully up. The library marks itself running before it
// builds its worker pool, so a test that counts the process's threads right
// after a plain start would see the pool's threads appear under it; here the
// pool is built by our factory, which says when it is done.
//
// The pool can also count the connections the server accepted: a TLS peer
// whose certificate a client refuses records no request, and the count
// shows the client did reach it.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace test_support {

// The library's pool, counting each accepted connection as it is handed over
// (before a TLS handshake).
class CountingThreadPool : public httplib::ThreadPool {
public:
    CountingThreadPool(size_t threads, std::atomic<size_t>* accepted)
        : httplib::ThreadPool(threads), m_accepted(accepted) {}

    void enqueue(std::function<void()> fn) override {
        if (m_accepted != nullptr) m_accepted->fetch_add(1);
        httplib::ThreadPool::enqueue(std::move(fn));
    }

private:
    std::atomic<size_t>* const m_accepted;
};

// `server` must be bound already (bind_to_port or bind_to_any_port). False
// when the loop did not come up within `limit`; the thread is started anyway
// and must be joined after server.stop(). `accepted`, when given, counts the
// connections accepted; it must outlive the server.
inline bool startHttplibServer(httplib::Server& server, std::thread& thread,
                               std::chrono::milliseconds limit = std::chrono::seconds(30),
                               std::atomic<size_t>* accepted = nullptr) {
    struct Ready {
        std::mutex lock;
        std::condition_variable changed;
        bool poolBuilt = false;
    };
    auto ready = std::make_shared<Ready>();
    server.new_task_queue = [ready, accepted] {
        auto* pool = new CountingThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT, accepted);
        {
            std::lock_guard<std::mutex> hold(ready->lock);
            ready->poolBuilt = true;
        }
        ready->changed.notify_all();
        return pool;
    };
    thread = std::thread([&server] { server.listen_after_bind(); });
    std::unique_lock<std::mutex> hold(ready->lock);
    if (!ready->changed.wait_for(hold, limit, [&] { return ready->poolBuilt; })) return false;
    hold.unlock();
    // The loop sets its running flag before it builds the pool, so this is
    // already true; stop() before that flag would leave the loop running.
    return server.is_running();
}

}  // namespace test_support
