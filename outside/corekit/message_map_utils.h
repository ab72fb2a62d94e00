#pragma once

// A hidden message window: a thread of its own that delivers posted messages
// (message number and two parameters) one by one, in posting order, to the
// owner's dispatch routine
//
//     long OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);
//
// which T (the owner, deriving from CMessageMapUtils<T>) provides. Handlers
// therefore all run on the window thread. Messages posted while no window
// exists, and those still queued when the window is destroyed, are dropped.
//
// Threads: CreateMessageWindow and DestroyMessageWindow from the owner's
// thread; PostWindowMessage from any thread. DestroyMessageWindow must not be
// called from a handler (it joins the window thread). The owner calls it in
// its own destructor: the base's destructor runs after the owner is gone.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace corekit {

template <class T>
class CMessageMapUtils {
public:
    CMessageMapUtils() = default;
    virtual ~CMessageMapUtils() { DestroyMessageWindow(); }
    CMessageMapUtils(const CMessageMapUtils&) = delete;
    CMessageMapUtils& operator=(const CMessageMapUtils&) = delete;

    // Starts the window thread; true when it runs (also when it ran already).
    bool CreateMessageWindow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable()) return true;
        m_quit = false;
        m_thread = std::thread([this] { pump(); });
        return true;
    }

    // Ends the window thread and drops what is still queued.
    void DestroyMessageWindow() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_thread.joinable()) return;
            m_quit = true;
            m_queue.clear();
            thread = std::move(m_thread);
        }
        m_wake.notify_all();
        thread.join();
    }

    // Queues a message for the window thread; false when no window exists.
    bool PostWindowMessage(unsigned int message, uintptr_t wParam = 0, intptr_t lParam = 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_thread.joinable() || m_quit) return false;
            m_queue.push_back(Message{message, wParam, lParam});
        }
        m_wake.notify_one();
        return true;
    }

    bool HasMessageWindow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_thread.joinable();
    }

private:
    struct Message {
        unsigned int message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    void pump() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_quit) return;
            Message next = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            static_cast<T*>(this)->OnWindowMessage(next.message, next.wParam, next.lParam);
            lock.lock();
        }
    }

    std::mutex m_mutex;  // guards m_queue, m_quit and m_thread
    std::condition_variable m_wake;
    std::deque<Message> m_queue;
    bool m_quit = false;
    std::thread m_thread;
};

}  // namespace corekit
