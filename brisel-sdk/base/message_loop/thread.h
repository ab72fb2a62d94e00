#pragma once

#include "brisel-sdk/base/message_loop/pending_task.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Lite {

class IncomingTaskQueue;
class MessageLoop;

// One system thread running one task loop. The thread makes its loop itself,
// runs it until told to stop and destroys it before it ends.
//
// Threads: Start, Stop and the destructor from any thread except this one
// (Stop joins). The Post* operations from any thread; they fail once the loop
// is gone or before it exists.
class Thread {
public:
    explicit Thread(std::string name);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the system thread with a loop of `type` (see MessageLoop) and
    // returns once that loop exists, so a post right after Start reaches it.
    // The name is also given to the system (cut to the 15 characters Linux
    // keeps). False when the thread was already started.
    bool Start(int type);
    // Asks the loop to quit once it is idle; returns at once.
    void StopSoon();
    // StopSoon, then waits for the thread to end. Tasks due by then have run;
    // delayed tasks not yet due are destroyed without running.
    void Stop();

    bool PostTask(Closure task);
    bool PostDelayedTask(Closure task, int64_t delayMicros);
    bool PostNonNestableTask(Closure task);
    bool PostNonNestableDelayedTask(Closure task, int64_t delayMicros);
    bool PostTaskWithNesting(Closure task, int64_t delayMicros, bool nestable);

    // The Thread whose system thread is calling, from the start of its
    // thread function to its end (also while its loop is being destroyed);
    // null on every other thread.
    static const Thread* current();

    const std::string& name() const { return m_name; }
    // System id of the running thread (Linux tid); 0 before it runs.
    uint32_t threadId() const;
    bool isRunning() const;
    // The loop's incoming queue while the loop exists, else null. Holding it
    // is always safe: posts to it fail once the loop is gone.
    std::shared_ptr<IncomingTaskQueue> taskQueue() const;
    // The loop; only meaningful on this thread or while it is known to run.
    MessageLoop* loop() const;

private:
    void ThreadMain();

    const std::string m_name;
    int m_type = 0;
    std::thread m_thread;
    bool m_started = false;   // owner side only
    bool m_stopping = false;  // owner side only

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    MessageLoop* m_loop = nullptr;               // guarded by m_mutex
    std::shared_ptr<IncomingTaskQueue> m_queue;  // guarded by m_mutex
    uint32_t m_threadId = 0;                     // guarded by m_mutex
    bool m_running = false;                      // guarded by m_mutex
};

}  // namespace Lite
