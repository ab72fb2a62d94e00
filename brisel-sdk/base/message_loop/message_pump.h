#pragma once

#include <cstdint>

namespace Lite {

// What makes a task loop wait and wake. A pump calls its delegate's three work
// operations in a fixed rhythm, sleeps when none of them did anything, and can
// be woken from any thread with ScheduleWork.
//
// Threads: Run, Quit and ScheduleDelayedWork belong to the thread that runs
// the pump; ScheduleWork may be called from any thread.
class MessagePump {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Runs at most one immediate task; true when it ran one.
        virtual bool DoWork() = 0;
        // Runs at most one due delayed task; true when it ran one. Updates
        // nextDelayedWorkTime (microseconds, 0 = no delayed task waits).
        virtual bool DoDelayedWork(int64_t* nextDelayedWorkTime) = 0;
        // Runs one deferred task when the loop is idle; true when it ran one.
        virtual bool DoIdleWork() = 0;
    };

    virtual ~MessagePump() = default;
    // Runs the delegate until Quit. May be entered again after it returned,
    // and nested from inside a task.
    virtual void Run(Delegate* delegate) = 0;
    // Makes the innermost Run return at its next check.
    virtual void Quit() = 0;
    // Wakes the pump; callable from any thread.
    virtual void ScheduleWork() = 0;
    // Records when the earliest delayed task is due (microseconds on the loop
    // clock); called on the pump's own thread.
    virtual void ScheduleDelayedWork(int64_t delayedWorkTime) = 0;
};

}  // namespace Lite
