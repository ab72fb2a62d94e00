/*
 * Keeps delayed tasks in a binary heap on top of the standard heap algorithms. Those put the
 * greatest element first, so passing runsAfter as the "less than" test brings the earliest task to
 * the front.
 */
#include "brisel-sdk/base/message_loop/pending_task.h"

#include <algorithm>

namespace Lite {

namespace {
struct RunsAfter {
    bool operator()(const PendingTask& a, const PendingTask& b) const { return a.runsAfter(b); }
};
}  // namespace

bool PendingTask::runsAfter(const PendingTask& other) const {
    if (delayedRunTime != other.delayedRunTime) return delayedRunTime > other.delayedRunTime;
    // Unsigned subtraction wraps without overflow: -2147483648 posted right after 2147483647 gives
    // a difference of 1, so it still counts as later.
    const auto diff =
        static_cast<int32_t>(static_cast<uint32_t>(sequenceNum) - static_cast<uint32_t>(other.sequenceNum));
    return diff > 0;
}

void DelayedTaskQueue::push(PendingTask task) {
    m_heap.push_back(std::move(task));
    std::push_heap(m_heap.begin(), m_heap.end(), RunsAfter());
}

PendingTask DelayedTaskQueue::pop() {
    // Needs a non-empty heap. pop_heap swaps the top to the back, where it can be moved out.
    std::pop_heap(m_heap.begin(), m_heap.end(), RunsAfter());
    PendingTask task = std::move(m_heap.back());
    m_heap.pop_back();
    return task;
}

}  // namespace Lite
