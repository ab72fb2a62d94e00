#include "brisel-sdk/base/net_thread.h"

#include "brisel-sdk/base/message_loop/incoming_task_queue.h"
#include "brisel-sdk/base/message_loop/message_loop.h"
#include "brisel-sdk/base/message_loop/thread.h"
#include "brisel-sdk/common/checks.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brisel {

namespace {

struct ThreadSpec {
    const char* name;
    int loopType;
};
const ThreadSpec kThreads[NetThread::ID_COUNT] = {
    {"morva.net.ui", 0},
    {"morva.net.io", Lite::MessageLoop::kTypeLibevent},
    {"morva.net.callback", 2},
    {"morva.net.logic", 0},
};

// Posting reads the slots under `mutex`, copies the thread's incoming queue
// and posts after releasing it; StopAll empties a slot under the mutex before
// it destroys the thread outside it. So a poster never touches a destroyed
// thread or loop, and a network thread posting while another is being joined
// cannot deadlock against StopAll.
//
// `owners` answers RunsOnCurrentThread without the mutex: the thread of each
// slot, set with the slot and cleared only once that thread has been joined
// (StopAll empties the slot first, so posts fail while it drains).
struct Registry {
    std::mutex lifecycle;  // serialises LaunchAll / StopAll
    std::mutex mutex;      // guards everything below but `owners`
    bool launched = false;
    Lite::Thread* slots[NetThread::ID_COUNT] = {};
    std::map<int, Lite::Thread*> extras;
    std::atomic<const Lite::Thread*> owners[NetThread::ID_COUNT] = {};
};

Registry& registry() {
    // Made on first use, thread-safely, and never freed: posts may still come
    // from threads that outlive static destruction.
    static Registry* r = new Registry;
    return *r;
}

std::shared_ptr<Lite::IncomingTaskQueue> queueOf(NetThread::ID id) {
    if (id < 0 || id >= NetThread::ID_COUNT) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Lite::Thread* thread = r.slots[id];
    return thread ? thread->taskQueue() : nullptr;
}

// StopAll joins the network threads, and LaunchAll is its pair.
bool onNetThread() {
    return NetThread::RunsOnCurrentThread(NetThread::IO) ||
           NetThread::RunsOnCurrentThread(NetThread::CALLBACK) ||
           NetThread::RunsOnCurrentThread(NetThread::LOGIC);
}

void placeInSlot(Registry& r, NetThread::ID id, Lite::Thread* thread) {
    r.slots[id] = thread;
    r.owners[id].store(thread, std::memory_order_release);
}

}  // namespace

void NetThread::LaunchAll() {
    BRISEL_DCHECK(!onNetThread());
    Registry& r = registry();
    std::lock_guard<std::mutex> life(r.lifecycle);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.launched) return;
        r.launched = true;
    }
    for (ID id : {IO, CALLBACK, LOGIC}) {
        auto* thread = new Lite::Thread(kThreads[id].name);
        thread->Start(kThreads[id].loopType);
        std::lock_guard<std::mutex> lock(r.mutex);
        placeInSlot(r, id, thread);
    }
}

void NetThread::StopAll() {
    BRISEL_DCHECK(!onNetThread());
    Registry& r = registry();
    std::lock_guard<std::mutex> life(r.lifecycle);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.launched) return;
    }
    for (ID id : {IO, CALLBACK, LOGIC}) {
        Lite::Thread* thread;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            thread = r.slots[id];
            r.slots[id] = nullptr;
        }
        if (thread) thread->Stop();  // joins
        // Cleared once the thread has ended, unless Create has put another
        // thread in the slot meanwhile.
        const Lite::Thread* expected = thread;
        r.owners[id].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
        delete thread;
    }
    std::vector<Lite::Thread*> extras;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& entry : r.extras) {
            extras.push_back(entry.second);
            entry.second = nullptr;
        }
    }
    for (Lite::Thread* thread : extras) delete thread;
    std::lock_guard<std::mutex> lock(r.mutex);
    r.launched = false;
}

Lite::Thread* NetThread::Create(const std::string& name, ID id) {
    if (id < 0 || id >= ID_COUNT) return nullptr;
    auto* thread = new Lite::Thread(name);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    placeInSlot(r, id, thread);
    return thread;
}

Lite::Thread* NetThread::CreateNamed(const std::string& name) {
    auto* thread = new Lite::Thread(name);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.extras[static_cast<int>(r.extras.size())] = thread;
    return thread;
}

bool NetThread::PostTask(ID id, Lite::Closure task) {
    return PostTaskWithNesting(id, std::move(task), 0, true);
}

bool NetThread::PostDelayedTask(ID id, Lite::Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(id, std::move(task), delayMicros, true);
}

bool NetThread::PostNonNestableTask(ID id, Lite::Closure task) {
    return PostTaskWithNesting(id, std::move(task), 0, false);
}

bool NetThread::PostNonNestableDelayedTask(ID id, Lite::Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(id, std::move(task), delayMicros, false);
}

bool NetThread::PostTaskWithNesting(ID id, Lite::Closure task, int64_t delayMicros, bool nestable) {
    std::shared_ptr<Lite::IncomingTaskQueue> queue = queueOf(id);
    if (!queue) return false;
    return queue->AddTask(std::move(task), delayMicros, nestable);
}

bool NetThread::PostTask(Lite::Thread* thread, Lite::Closure task) {
    return PostTaskWithNesting(thread, std::move(task), 0, true);
}

bool NetThread::PostDelayedTask(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(thread, std::move(task), delayMicros, true);
}

bool NetThread::PostNonNestableTask(Lite::Thread* thread, Lite::Closure task) {
    return PostTaskWithNesting(thread, std::move(task), 0, false);
}

bool NetThread::PostNonNestableDelayedTask(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros) {
    return PostTaskWithNesting(thread, std::move(task), delayMicros, false);
}

bool NetThread::PostTaskWithNesting(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros,
                                    bool nestable) {
    if (!thread) return false;
    return thread->PostTaskWithNesting(std::move(task), delayMicros, nestable);
}

bool NetThread::RunsOnCurrentThread(ID id) {
    if (id < 0 || id >= ID_COUNT) return false;
    const Lite::Thread* current = Lite::Thread::current();
    return current != nullptr && registry().owners[id].load(std::memory_order_acquire) == current;
}

const char* NetThread::name(ID id) { return id >= 0 && id < ID_COUNT ? kThreads[id].name : nullptr; }

}  // namespace brisel
