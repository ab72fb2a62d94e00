/*
 * Runs a message loop on a system thread of its own and lets other threads post to it. Start
 * blocks until ThreadMain has published the loop and its queue under m_mutex. A post copies the
 * queue pointer under that mutex and adds the task after releasing it. Stop posts a quit task,
 * joins the thread and resets the owner's flags, so Start can be called again afterwards.
 */
#include "brisel-sdk/base/message_loop/thread.h"

#include "brisel-sdk/base/message_loop/incoming_task_queue.h"
#include "brisel-sdk/base/message_loop/message_loop.h"
#include "brisel-sdk/common/checks.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Lite {

namespace {
// Linux keeps 15 characters of a thread name plus the terminating NUL.
constexpr size_t kMaxSystemThreadName = 15;

thread_local const Thread* t_currentThread = nullptr;
}  // namespace

const Thread* Thread::current() { return t_currentThread; }

Thread::Thread(std::string name) : m_name(std::move(name)) {}

Thread::~Thread() { Stop(); }

bool Thread::Start(int type) {
    if (m_started) return false;
    m_type = type;
    m_thread = std::thread(&Thread::ThreadMain, this);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers both a spurious wakeup and a thread that has published its loop before
    // this wait begins.
    m_cond.wait(lock, [this] { return m_running; });
    m_started = true;
    return true;
}

void Thread::ThreadMain() {
    t_currentThread = this;
    pthread_setname_np(pthread_self(), m_name.substr(0, kMaxSystemThreadName).c_str());
    auto* loop = new MessageLoop(m_type);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
        m_loop = loop;
        m_queue = loop->incomingQueue();
        m_running = true;
    }
    m_cond.notify_all();

    loop->Run();

    {
        // Unpublish before destroying, so posts through this thread fail
        // instead of reaching a loop that is going away.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        m_loop = nullptr;
        // Drops this object's reference only; a poster that copied the pointer earlier still holds
        // the queue.
        m_queue.reset();
    }
    // Done outside m_mutex, which is not recursive: whatever runs during the loop's destruction
    // can still call the Post operations here and get false instead of deadlocking.
    delete loop;
    t_currentThread = nullptr;
}

void Thread::StopSoon() {
    // A second request before the join posts no further quit task.
    if (m_stopping) return;
    auto queue = taskQueue();
    if (!queue) return;
    m_stopping = true;
    queue->AddTask([] { MessageLoop::current()->QuitWhenIdle(); }, 0, true);
}

void Thread::Stop() {
    // The thread would join itself.
    BRISEL_DCHECK(current() != this);
    // Makes a repeated Stop harmless, including the destructor's call after an explicit one.
    if (!m_started) return;
    StopSoon();
    // Once the join returns, ThreadMain no longer touches the members, so the flags can be reset
    // for another Start.
    if (m_thread.joinable()) m_thread.join();
    m_started = false;
    m_stopping = false;
}

bool Thread::PostTask(Closure task) { return PostTaskWithNesting(std::move(task), 0, true); }

bool Thread::PostDelayedTask(Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(std::move(task), delayMicros, true);
}

bool Thread::PostNonNestableTask(Closure task) { return PostTaskWithNesting(std::move(task), 0, false); }

bool Thread::PostNonNestableDelayedTask(Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(std::move(task), delayMicros, false);
}

bool Thread::PostTaskWithNesting(Closure task, int64_t delayMicros, bool nestable) {
    // The local shared pointer keeps the queue alive through AddTask even if the thread
    // unpublishes it in between.
    auto queue = taskQueue();
    if (!queue) return false;
    return queue->AddTask(std::move(task), delayMicros, nestable);
}

uint32_t Thread::threadId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threadId;
}

bool Thread::isRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

std::shared_ptr<IncomingTaskQueue> Thread::taskQueue() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue;
}

MessageLoop* Thread::loop() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loop;
}

}  // namespace Lite
