/*
 * Runs posted tasks one at a time as the pump asks for them. Run puts a RunState on the stack,
 * links it to the enclosing run and hands control to the pump, which calls back into DoWork,
 * DoDelayedWork and DoIdleWork. DoWork takes tasks from the shared incoming queue and either runs
 * them, moves them to the delayed heap or, inside a nested run, sets non-nestable ones aside for
 * DoIdleWork. Apart from the incoming queue, this state has no lock and belongs to the loop's
 * thread.
 */
#include "brisel-sdk/base/message_loop/message_loop.h"

#include "brisel-sdk/base/message_loop/message_pump_default.h"
#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/base/message_loop/time_source.h"
#include "brisel-sdk/common/checks.h"

namespace Lite {

namespace {
thread_local MessageLoop* t_currentLoop = nullptr;
}  // namespace

void RunState::quit() {
    quitCalled = true;
    // When a nested run is on top, only the flag is set; MessageLoop::Run acts on it once control
    // is back at this run.
    if (running && loop->m_runState == this) loop->QuitNow();
}

MessageLoop::MessageLoop(int type) : m_type(type), m_incoming(std::make_shared<IncomingTaskQueue>(this)) {
    t_currentLoop = this;
    if (type == kTypeLibevent) {
        auto pump = std::make_shared<MessagePumpLibevent>();
        m_libeventPump = pump.get();
        m_pump = std::move(pump);
    } else {
        m_pump = std::make_shared<MessagePumpDefault>();
    }
}

MessageLoop::~MessageLoop() {
    deletePendingTasks();
    // From here on posts fail; tasks that raced into the incoming queue are
    // destroyed by DetachLoop on this thread.
    m_incoming->DetachLoop();
    // A loop made later on the same thread takes over the slot, and must not lose it when this one
    // goes.
    if (t_currentLoop == this) t_currentLoop = nullptr;
    m_libeventPump = nullptr;
    m_pump.reset();
    m_incoming.reset();
}

MessageLoop* MessageLoop::current() { return t_currentLoop; }

bool MessageLoop::PostTask(Closure task) { return m_incoming->AddTask(std::move(task), 0, true); }

bool MessageLoop::PostDelayedTask(Closure task, int64_t delayMicros) {
    return m_incoming->AddTask(std::move(task), delayMicros, true);
}

bool MessageLoop::PostNonNestableTask(Closure task) { return m_incoming->AddTask(std::move(task), 0, false); }

bool MessageLoop::PostNonNestableDelayedTask(Closure task, int64_t delayMicros) {
    return m_incoming->AddTask(std::move(task), delayMicros, false);
}

bool MessageLoop::PostTaskWithNesting(Closure task, int64_t delayMicros, bool nestable) {
    return m_incoming->AddTask(std::move(task), delayMicros, nestable);
}

void MessageLoop::Run() {
    BRISEL_DCHECK(current() == this);
    RunState state(this);
    state.runCalled = true;
    if (state.quitCalled) return;
    state.previous = m_runState;
    // The outermost run has depth 1 and a run started from one of its tasks has depth 2;
    // non-nestable tasks run only at depth 1.
    state.runDepth = state.previous ? state.previous->runDepth + 1 : 1;
    m_runState = &state;
    state.running = true;

    m_pump->Run(this);

    state.running = false;
    m_runState = state.previous;
    // Quitting the pump ends only the innermost run, so a quit meant for the enclosing run is
    // passed on now that it is innermost again.
    if (state.previous && state.previous->quitCalled) QuitNow();
}

void MessageLoop::QuitWhenIdle() {
    BRISEL_DCHECK(current() == this);
    // Without a run this does nothing, and it is not remembered: the next Run starts with a fresh
    // state.
    if (m_runState) m_runState->quitWhenIdle = true;
}

void MessageLoop::QuitNow() {
    BRISEL_DCHECK(current() == this);
    if (m_runState) m_pump->Quit();
}

void MessageLoop::runTask(PendingTask& task) {
    // The closure is moved out so that what it captured is released as soon
    // as it has run, before the next task.
    Closure closure = std::move(task.task);
    closure();
}

void MessageLoop::addToDelayedWorkQueue(PendingTask task) {
    const int32_t sequenceNum = task.sequenceNum;
    const int64_t runTime = task.delayedRunTime;
    m_delayedQueue.push(std::move(task));
    // Wake the pump earlier only when this task became the earliest.
    if (m_delayedQueue.top().sequenceNum == sequenceNum) m_pump->ScheduleDelayedWork(runTime);
}

// The pump calls the three Do*Work only from inside Run, so a run state
// exists.
bool MessageLoop::DoWork() {
    BRISEL_DCHECK(current() == this && m_runState != nullptr);
    // Moving a task to the heap or the deferred queue does not count as work, so the search goes
    // on until one task has run or both queues are empty.
    for (;;) {
        if (m_workQueue.empty()) {
            m_incoming->TakeAll(&m_workQueue);
            if (m_workQueue.empty()) return false;
        }
        PendingTask task = std::move(m_workQueue.front());
        m_workQueue.pop_front();

        if (task.delayedRunTime != 0) {
            addToDelayedWorkQueue(std::move(task));
            continue;
        }
        if (task.nestable || m_runState->runDepth == 1) {
            runTask(task);
            return true;
        }
        m_deferredQueue.push_back(std::move(task));
    }
}

bool MessageLoop::DoDelayedWork(int64_t* nextDelayedWorkTime) {
    BRISEL_DCHECK(current() == this && m_runState != nullptr);
    if (m_delayedQueue.empty()) {
        // Zero forces a fresh clock reading when the next delayed task turns up.
        m_recentTime = 0;
        *nextDelayedWorkTime = 0;
        return false;
    }
    // The clock is read only when the top is not due at the cached time, so a
    // backlog of due tasks is worked off with one reading.
    if (m_delayedQueue.top().delayedRunTime > m_recentTime) {
        // With a cached time of 1000, tasks due at 400 and 900 never get here; one due at 1500
        // does.
        m_recentTime = nowMicros();
        if (m_delayedQueue.top().delayedRunTime > m_recentTime) {
            *nextDelayedWorkTime = m_delayedQueue.top().delayedRunTime;
            return false;
        }
    }

    PendingTask task = m_delayedQueue.pop();
    if (!m_delayedQueue.empty()) *nextDelayedWorkTime = m_delayedQueue.top().delayedRunTime;

    if (task.nestable || m_runState->runDepth == 1) {
        runTask(task);
        return true;
    }
    m_deferredQueue.push_back(std::move(task));
    // Nothing ran, so this reports no work even though a task left the heap.
    return false;
}

bool MessageLoop::DoIdleWork() {
    BRISEL_DCHECK(current() == this && m_runState != nullptr);
    // One deferred task per call, and returning true puts off the quit check below, so an
    // outermost run ends on idle only after its deferred tasks have run. A nested run skips them
    // and may quit with tasks still waiting.
    if (m_runState->runDepth == 1 && !m_deferredQueue.empty()) {
        PendingTask task = std::move(m_deferredQueue.front());
        m_deferredQueue.pop_front();
        runTask(task);
        return true;
    }
    if (m_runState->quitWhenIdle) m_pump->Quit();
    return false;
}

void MessageLoop::deletePendingTasks() {
    while (!m_workQueue.empty()) {
        PendingTask task = std::move(m_workQueue.front());
        m_workQueue.pop_front();
        // Delayed tasks go through the heap, so they are destroyed by run time along with those
        // already there.
        if (task.delayedRunTime != 0) m_delayedQueue.push(std::move(task));
    }
    m_deferredQueue.clear();
    while (!m_delayedQueue.empty()) m_delayedQueue.pop();
}

}  // namespace Lite
