#include "brisel-sdk/base/brisel_sdk.h"

#include <mutex>

#include "brisel-sdk/base/net_thread.h"

namespace brisel {

namespace {

constexpr int kReservedBuffers = 30;
constexpr int kReservedBufferBytes = 1500;
constexpr int kReservedTimers = 10;

// initSdk and cleanupSdk are called one at a time by the exported interface;
// the mutex is for the pool accessors, which other threads may call.
std::mutex g_mutex;
bool g_started = false;
std::shared_ptr<MemoryPool<DataWrapper>> g_bufferPool;
std::shared_ptr<MemoryPool<BriselTimer>> g_timerPool;

}  // namespace

int initSdk() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_started) return kSdkAlreadyStarted;
        g_bufferPool = std::make_shared<MemoryPool<DataWrapper>>();
        g_bufferPool->reserve(kReservedBuffers, kReservedBufferBytes);
        g_timerPool = std::make_shared<MemoryPool<BriselTimer>>();
        g_timerPool->reserve(kReservedTimers);
        g_started = true;
    }
    NetThread::LaunchAll();
    return 0;
}

int cleanupSdk() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_started) return kSdkNotStarted;
    }
    // Threads first: their last tasks may still touch sockets and pools.
    NetThread::StopAll();

    std::shared_ptr<MemoryPool<DataWrapper>> buffers;
    std::shared_ptr<MemoryPool<BriselTimer>> timers;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        buffers.swap(g_bufferPool);
        timers.swap(g_timerPool);
        g_started = false;
    }
    if (buffers) buffers->clear();
    if (timers) timers->clear();
    return 0;
}

std::shared_ptr<MemoryPool<DataWrapper>> bufferPool() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bufferPool;
}

std::shared_ptr<MemoryPool<BriselTimer>> timerPool() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_timerPool;
}

}  // namespace brisel
