#pragma once

// A measuring clock for tests: time stands still until advanceMs, and a
// waiter returns when the time it waits for has been reached or it is woken.
// waitUntilBlocked lets a test move time only once the threads under test
// sit in their waits, so a cycle is never missed or doubled.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gamelink/measure/measure_clock.h"

namespace cg::client::game::testing {

class FakeMeasureClock final : public IMeasureClock {
public:
    explicit FakeMeasureClock(int64_t startUs = 1'000'000'000) : m_nowUs(startUs) {}

    int64_t nowUs() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nowUs;
    }
    void advanceMs(int64_t ms) { advanceUs(ms * 1000); }
    void advanceUs(int64_t us) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nowUs += us;
        }
        m_cv.notify_all();
    }
    // True once at least `count` waiters are blocked (30 s of real time at most).
    bool waitUntilBlocked(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_blocked >= count; });
    }
    int blocked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocked;
    }

    std::unique_ptr<IMeasureWaiter> newWaiter() override { return std::make_unique<Waiter>(this); }

private:
    class Waiter final : public IMeasureWaiter {
    public:
        explicit Waiter(FakeMeasureClock* clock) : m_clock(clock) {}
        bool waitFor(int64_t ms) override {
            std::unique_lock<std::mutex> lock(m_clock->m_mutex);
            const int64_t deadline = m_clock->m_nowUs + ms * 1000;
            ++m_clock->m_blocked;
            m_clock->m_cv.notify_all();
            m_clock->m_cv.wait(lock, [&] { return m_woken || m_clock->m_nowUs >= deadline; });
            --m_clock->m_blocked;
            const bool woken = m_woken;
            m_woken = false;
            return !woken;
        }
        void wake() override {
            {
                std::lock_guard<std::mutex> lock(m_clock->m_mutex);
                m_woken = true;
            }
            m_clock->m_cv.notify_all();
        }

    private:
        FakeMeasureClock* m_clock;
        bool m_woken = false;  // guarded by the clock's mutex
    };

    std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_nowUs;
    int m_blocked = 0;
};

}  // namespace cg::client::game::testing
