#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Lite {

using Closure = std::function<void()>;

// One posted task as it travels through a loop's queues (copied by value).
struct PendingTask {
    PendingTask() = default;
    PendingTask(Closure t, int64_t runTime, bool canNest)
        : task(std::move(t)), delayedRunTime(runTime), nestable(canNest) {}

    // True when this task runs after `other` in the delayed heap: a later run
    // time, or the same run time and a later sequence number. Sequence numbers
    // are compared by their signed 32-bit difference, so first-posted runs
    // first also across the wrap of the counter (as long as fewer than 2^31
    // tasks lie between the two).
    bool runsAfter(const PendingTask& other) const;

    Closure task;
    int64_t delayedRunTime = 0;  // microseconds on the loop clock; 0 = run as soon as possible
    int32_t sequenceNum = 0;     // given by the incoming queue
    bool nestable = true;        // may run inside a nested Run
};

// next = current + 1, wrapping at 2^31 without signed overflow.
inline int32_t nextSequenceNumber(int32_t current) {
    return static_cast<int32_t>(static_cast<uint32_t>(current) + 1u);
}

// Binary heap of delayed tasks with the next task to run at the top.
class DelayedTaskQueue {
public:
    bool empty() const { return m_heap.empty(); }
    size_t size() const { return m_heap.size(); }
    const PendingTask& top() const { return m_heap.front(); }
    void push(PendingTask task);
    // Removes the top task and hands it over.
    PendingTask pop();

private:
    std::vector<PendingTask> m_heap;
};

}  // namespace Lite
