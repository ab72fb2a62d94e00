/*
 * Supplies the process clock and its waits. Each waiter has its own mutex and flag, so a wake
 * reaches only the thread using that waiter.
 */
#include "gamelink/measure/measure_clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gamelink/base/core_services.h"

namespace cg::client::game {

namespace {

class SystemWaiter final : public IMeasureWaiter {
public:
    bool waitFor(int64_t ms) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate ignores spurious wakeups and returns the flag itself, so a wake that
        // arrives right at the timeout still counts.
        const bool woken = m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_woken; });
        // Cleared under the lock; several wakes before one wait count as a single wake.
        m_woken = false;
        return !woken;
    }
    void wake() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_woken = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_woken = false;
};

class SystemClock final : public IMeasureClock {
public:
    int64_t nowUs() override { return base::coreTimeUs(); }
    std::unique_ptr<IMeasureWaiter> newWaiter() override { return std::make_unique<SystemWaiter>(); }
};

}  // namespace

IMeasureClock* systemMeasureClock() {
    static SystemClock* clock = new SystemClock();
    return clock;
}

}  // namespace cg::client::game
