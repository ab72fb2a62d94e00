#pragma once

// Virtual time for tests of code that runs on IMaintainClock: timers fire in
// order of their due time (ties in the order they were armed) while the test
// advances the clock. Single-threaded; the timers belong to whoever made
// them, and the clock must outlive them.

#include "player/ui/game/maintain/maintain_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace maintain_testing {

class ManualClock : public IMaintainClock {
public:
    class Timer : public IMaintainTimer {
    public:
        explicit Timer(ManualClock& clock) : m_clock(clock) {}
        ~Timer() override { m_clock.forget(this); }
        void setSingleShot(bool singleShot) override { m_singleShot = singleShot; }
        void setInterval(int ms) override {
            ASSERT_GE(ms, 0);
            m_interval = ms;
        }
        void start() override {
            m_active = true;
            m_due = m_clock.m_now + m_interval;
            m_sequence = ++m_clock.m_sequence;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }
        void setCallback(std::function<void()> callback) override { m_callback = std::move(callback); }

        ManualClock& m_clock;
        bool m_singleShot = false;
        int m_interval = 0;
        bool m_active = false;
        int64_t m_due = 0;
        uint64_t m_sequence = 0;
        std::function<void()> m_callback;
    };

    explicit ManualClock(int64_t now) : m_now(now) {}
    int64_t nowMs() override { return m_now; }
    std::unique_ptr<IMaintainTimer> createTimer() override {
        auto timer = std::make_unique<Timer>(*this);
        m_timers.push_back(timer.get());
        return timer;
    }

    // Fires every timer due up to `until`, the clock reading each due time.
    void advanceTo(int64_t until) {
        for (;;) {
            Timer* next = nullptr;
            for (Timer* t : m_timers) {
                if (!t->m_active || t->m_due > until) continue;
                if (next == nullptr || t->m_due < next->m_due ||
                    (t->m_due == next->m_due && t->m_sequence < next->m_sequence))
                    next = t;
            }
            if (next == nullptr) break;
            m_now = next->m_due;
            if (next->m_singleShot) {
                next->m_active = false;
            } else {
                next->m_due += next->m_interval;
                next->m_sequence = ++m_sequence;
            }
            // The callback may delete its own timer.
            std::function<void()> callback = next->m_callback;
            if (callback) callback();
        }
        m_now = until;
    }
    void advanceBy(int64_t ms) { advanceTo(m_now + ms); }
    // Live timers made by this clock.
    size_t timerCount() const { return m_timers.size(); }

private:
    void forget(Timer* timer) {
        m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), timer), m_timers.end());
    }

    int64_t m_now;
    uint64_t m_sequence = 0;
    std::vector<Timer*> m_timers;  // not owned; each timer removes itself when deleted
};

}  // namespace maintain_testing
