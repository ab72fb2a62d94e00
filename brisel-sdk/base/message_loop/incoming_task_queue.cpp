#include "brisel-sdk/base/message_loop/incoming_task_queue.h"

#include "brisel-sdk/base/message_loop/message_loop.h"
#include "brisel-sdk/base/message_loop/message_pump.h"
#include "brisel-sdk/base/message_loop/time_source.h"
#include "brisel-sdk/common/checks.h"

namespace Lite {

IncomingTaskQueue::IncomingTaskQueue(MessageLoop* loop) : m_loop(loop) {}

IncomingTaskQueue::~IncomingTaskQueue() = default;

bool IncomingTaskQueue::AddTask(Closure task, int64_t delayMicros, bool nestable) {
    PendingTask pending(std::move(task), 0, nestable);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_loop) {
            pending.delayedRunTime = delayMicros > 0 ? deadlineAfter(nowMicros(), delayMicros) : 0;
            pending.sequenceNum = m_nextSequenceNum;
            m_nextSequenceNum = nextSequenceNumber(m_nextSequenceNum);
            m_incoming.push_back(std::move(pending));
            // Woken under the mutex: the loop's destructor detaches under the
            // same mutex before it releases the pump.
            m_loop->pump()->ScheduleWork();
            return true;
        }
    }
    // Refused: `pending` (and whatever its task holds) is destroyed here,
    // outside the lock.
    return false;
}

void IncomingTaskQueue::TakeAll(TaskQueue* workQueue) {
    // A swap into a queue that still holds work would hand that work back
    // to the posters' side and break the order of tasks.
    BRISEL_DCHECK(workQueue->empty());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_incoming.empty()) m_incoming.swap(*workQueue);
}

void IncomingTaskQueue::DetachLoop() {
    TaskQueue dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loop = nullptr;
        dropped.swap(m_incoming);
    }
}

void IncomingTaskQueue::setNextSequenceNumberForTesting(int32_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextSequenceNum = n;
}

}  // namespace Lite
