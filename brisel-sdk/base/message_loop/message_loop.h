#pragma once

#include "brisel-sdk/base/message_loop/incoming_task_queue.h"
#include "brisel-sdk/base/message_loop/message_pump.h"
#include "brisel-sdk/base/message_loop/pending_task.h"
#include "brisel-sdk/base/message_loop/run_state.h"

#include <cstdint>
#include <memory>

namespace Lite {

class MessagePumpLibevent;

// A task loop bound to the thread that made it. Tasks are callables without
// arguments or result; they run one at a time on the loop's thread:
// - immediate tasks in the order they were posted;
// - delayed tasks when due, earliest run time first, equal run times in the
//   order they were posted (also across the wrap of the sequence counter);
// - at most one task per DoWork / DoDelayedWork call, so socket events and due
//   delayed tasks are served between immediate tasks;
// - inside a nested Run (a task calling Run again) only nestable tasks run;
//   non-nestable ones wait until the outermost run is idle.
// Delayed tasks not yet due when the loop is destroyed never run; they are
// destroyed on the loop's thread.
//
// Threads: Post* from any thread (also from inside a task). Everything else on
// the loop's own thread.
class MessageLoop : public MessagePump::Delegate {
public:
    // 3 selects the libevent pump, every other value the default pump. The
    // loop becomes the current loop of the calling thread.
    explicit MessageLoop(int type);
    ~MessageLoop() override;
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    static constexpr int kTypeLibevent = 3;

    // The calling thread's loop; null on a thread without one.
    static MessageLoop* current();

    // Delays are microseconds; a delay <= 0 makes an immediate task. Each
    // returns false, and the task is destroyed without running, only when the
    // loop is being destroyed.
    bool PostTask(Closure task);
    bool PostDelayedTask(Closure task, int64_t delayMicros);
    bool PostNonNestableTask(Closure task);
    bool PostNonNestableDelayedTask(Closure task, int64_t delayMicros);
    bool PostTaskWithNesting(Closure task, int64_t delayMicros, bool nestable);

    // Runs the loop on the calling thread until told to quit.
    void Run();
    // Marks the innermost run to end at its next idle point.
    void QuitWhenIdle();
    // Tells the pump to end the innermost run now.
    void QuitNow();

    int type() const { return m_type; }
    MessagePump* pump() const { return m_pump.get(); }
    // The pump as a libevent pump (type 3), for sockets that watch
    // descriptors; null for other loop types.
    MessagePumpLibevent* libeventPump() const { return m_libeventPump; }
    // What posters hold: stays valid after the loop is gone (posts then fail).
    const std::shared_ptr<IncomingTaskQueue>& incomingQueue() const { return m_incoming; }

    // MessagePump::Delegate, called by the pump only.
    bool DoWork() override;
    bool DoDelayedWork(int64_t* nextDelayedWorkTime) override;
    bool DoIdleWork() override;

private:
    friend class RunState;

    void runTask(PendingTask& task);
    void addToDelayedWorkQueue(PendingTask task);
    void deletePendingTasks();

    const int m_type;
    TaskQueue m_workQueue;      // taken from the incoming queue
    TaskQueue m_deferredQueue;  // non-nestable tasks met inside a nested run
    DelayedTaskQueue m_delayedQueue;
    int64_t m_recentTime = 0;  // cached loop clock reading, microseconds
    std::shared_ptr<IncomingTaskQueue> m_incoming;
    std::shared_ptr<MessagePump> m_pump;
    MessagePumpLibevent* m_libeventPump = nullptr;  // m_pump when it is the libevent pump
    RunState* m_runState = nullptr;                 // innermost running Run; null when not running
};

}  // namespace Lite
