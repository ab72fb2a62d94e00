/*
 * Each arming stores a deadline and posts a task that cannot be recalled, so onFire judges from
 * the current state whether the task that woke it still counts. It tests the cancelled flag, then
 * the deadline, then the clock, and only after that looks for the delegate.
 */
#include "brisel-sdk/base/brisel_timer.h"

#include "brisel-sdk/base/message_loop/time_source.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"

namespace brisel {

BriselTimer::BriselTimer(std::weak_ptr<Delegate> delegate, NetThread::ID thread)
    : m_delegate(std::move(delegate)), m_thread(thread) {}

void BriselTimer::arm(int64_t delayMicros) {
    m_canceled = false;
    m_deadline = Lite::deadlineAfter(Lite::nowMicros(), delayMicros);
    std::weak_ptr<BriselTimer> weak = shared_from_this();  // throws without a shared owner
    NetThread::PostDelayedTask(
        m_thread,
        [weak] {
            if (std::shared_ptr<BriselTimer> timer = weak.lock()) timer->onFire();
        },
        delayMicros);
}

void BriselTimer::cancel() {
    m_canceled = true;
    m_deadline = 0;
}

void BriselTimer::onFire() {
    BRISEL_DCHECK_RUN_ON(m_thread);
    if (m_canceled) {
        BRISEL_LOGD("ignore do with fire as brisel_timer has been canceled\n");
        return;
    }
    const int64_t deadline = m_deadline.load();
    if (deadline == 0) {
        BRISEL_LOGD("ignore do with fire as deadLine is_null\n");
        return;
    }
    // Armed for 100 ms at 0 and again at 50, the first task arrives at 100, finds the deadline at
    // 150 and leaves the firing to the second.
    if (Lite::nowMicros() < deadline) {
        BRISEL_LOGD("ignore do with fire as deadLine has bean fired before\n");
        return;
    }
    // Cleared before the call, so that a delegate re-arming from onTimer() keeps its new deadline.
    m_deadline = 0;
    std::shared_ptr<Delegate> delegate = m_delegate.lock();
    if (!delegate) {
        BRISEL_LOGD("ignore do with OnAlarm as delegate has been destroyed\n");
        return;
    }
    delegate->onTimer();
}

}  // namespace brisel
