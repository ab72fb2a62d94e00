#pragma once

#include "brisel-sdk/base/message_loop/pending_task.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace Lite {

class MessageLoop;

using TaskQueue = std::deque<PendingTask>;

// The only part of a loop that other threads touch. Held by the loop, and by
// whoever posts to it, through shared ownership, so a poster that races with
// the loop's destruction meets a detached queue, never a freed loop.
class IncomingTaskQueue {
public:
    explicit IncomingTaskQueue(MessageLoop* loop);
    ~IncomingTaskQueue();
    IncomingTaskQueue(const IncomingTaskQueue&) = delete;
    IncomingTaskQueue& operator=(const IncomingTaskQueue&) = delete;

    // Any thread. Queues the task (delayMicros > 0 makes it a delayed task due
    // at now + delay) and wakes the loop's pump while the mutex is held.
    // Returns false, and destroys the task without running it, once the loop
    // has been detached.
    bool AddTask(Closure task, int64_t delayMicros, bool nestable);

    // Loop thread. Exchanges the whole incoming FIFO with workQueue (empty).
    void TakeAll(TaskQueue* workQueue);

    // Loop thread, from the loop's destructor: later posts are refused, and
    // tasks still waiting here are destroyed on this thread.
    void DetachLoop();

    // For tests of the counter's wrap-around: the next accepted task gets n.
    void setNextSequenceNumberForTesting(int32_t n);

private:
    std::mutex m_mutex;
    TaskQueue m_incoming;           // guarded by m_mutex
    MessageLoop* m_loop;            // guarded by m_mutex; null once detached
    int32_t m_nextSequenceNum = 0;  // guarded by m_mutex; wraps
};

}  // namespace Lite
