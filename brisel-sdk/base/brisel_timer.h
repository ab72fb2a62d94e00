#pragma once

#include "brisel-sdk/base/net_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace brisel {

// One-shot timer. arm() posts a delayed task to the timer's network thread;
// when it runs, the timer checks that it is still armed for that moment and
// calls its delegate. Posted tasks are never removed: cancel() and re-arming
// mark the timer, and a task that fires for an outdated arming is ignored.
// Periodic use: the delegate re-arms the timer from onTimer().
//
// Ownership: only through std::shared_ptr (timers come from the timer pool).
// A posted task holds the timer weakly, and the timer holds its delegate
// weakly, so releasing either makes a pending firing do nothing.
//
// Threads: the firing runs on the timer's thread (IO by default). arm and
// cancel may come from any thread (owners cancel from their destructors
// wherever those run); the arming state is atomic, so a firing that races
// with them sees either the old or the new arming, never a torn one. The
// delegate is set before the timer is first armed.
class BriselTimer : public std::enable_shared_from_this<BriselTimer> {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Called on the timer's network thread.
        virtual void onTimer() = 0;
    };

    BriselTimer() = default;
    BriselTimer(std::weak_ptr<Delegate> delegate, NetThread::ID thread);

    void setDelegate(std::weak_ptr<Delegate> delegate) { m_delegate = std::move(delegate); }

    // Arms for now + delayMicros (callers pass milliseconds x 1000). Throws
    // std::bad_weak_ptr when no shared_ptr owns the timer. When the thread's
    // loop is gone the task is not queued and the timer never fires.
    void arm(int64_t delayMicros);
    void cancel();
    // Run by the posted task.
    void onFire();

private:
    std::weak_ptr<Delegate> m_delegate;
    std::atomic<int64_t> m_deadline{0};  // microseconds on the loop clock; 0 = none
    NetThread::ID m_thread = NetThread::IO;
    std::atomic<bool> m_canceled{true};
};

}  // namespace brisel
