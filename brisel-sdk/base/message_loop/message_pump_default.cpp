#include "brisel-sdk/base/message_loop/message_pump_default.h"

#include "brisel-sdk/base/message_loop/time_source.h"

#include <algorithm>
#include <chrono>

namespace Lite {

namespace {
// Longest single wait; a far-away (or "forever") deadline is approached in
// steps of this length so that the time-out arithmetic never overflows.
constexpr int64_t kMaxWaitMillis = 60LL * 60 * 1000;
}  // namespace

void MessagePumpDefault::Run(Delegate* delegate) {
    for (;;) {
        bool didWork = delegate->DoWork();
        if (!m_keepRunning) break;

        didWork |= delegate->DoDelayedWork(&m_delayedWorkTime);
        if (!m_keepRunning) break;
        if (didWork) continue;

        didWork = delegate->DoIdleWork();
        if (!m_keepRunning) break;
        if (didWork) continue;

        if (m_delayedWorkTime == 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_signalled; });
            m_signalled = false;
        } else {
            const int64_t delay = m_delayedWorkTime - nowMicros();
            if (delay > 0) {
                // Whole milliseconds, truncated: a delay under 1 ms does not sleep.
                const int64_t waitMs = std::min(delay / 1000, kMaxWaitMillis);
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_signalled; });
                m_signalled = false;
            } else {
                m_delayedWorkTime = 0;
            }
        }
    }
    m_keepRunning = true;
}

void MessagePumpDefault::Quit() { m_keepRunning = false; }

void MessagePumpDefault::ScheduleWork() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    m_cond.notify_one();
}

void MessagePumpDefault::ScheduleDelayedWork(int64_t delayedWorkTime) { m_delayedWorkTime = delayedWorkTime; }

}  // namespace Lite
