#include "platform/crash/crash_extras.h"

#include "platform/crash/thread_suspend.h"

#include <execinfo.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace CrashPost {
namespace {

// The release monitor. RecordCallStackIfNeed may run on any thread; the
// report reads the map only when it can take the lock at once (a parked
// thread may hold it).
using Stack = std::array<uint64_t, 4>;
std::mutex g_monitorLock;
std::set<uintptr_t> g_monitored;
std::map<uintptr_t, std::set<Stack>> g_recordedStacks;

// Builds the recorded stacks into a mapping of their own and adds it as one
// extra-memory range. Runs inside the report, guarded; skipped when another
// (parked) thread holds the monitor lock.
void addReleaseMonitorList(void** mapping, size_t* mappingBytes) {
    if (!g_monitorLock.try_lock()) return;
    uint32_t records = 0;
    uint32_t addresses = 0;
    for (const auto& entry : g_recordedStacks) {
        if (entry.second.empty()) continue;
        ++addresses;
        records += static_cast<uint32_t>(entry.second.size());
    }
    if (records != 0) {
        size_t bytes = sizeof(CrashPostReleaseMonitorList) +
                       sizeof(CrashPostReleaseMonitorRecord) * static_cast<size_t>(records);
        void* list = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (list != MAP_FAILED) {
            auto* header = static_cast<CrashPostReleaseMonitorList*>(list);
            header->addressCount = addresses;
            header->recordCount = records;
            auto* record = reinterpret_cast<CrashPostReleaseMonitorRecord*>(header + 1);
            for (const auto& entry : g_recordedStacks) {
                for (const Stack& stack : entry.second) {
                    record->address = entry.first;
                    std::memcpy(record->returnAddress, stack.data(), sizeof(record->returnAddress));
                    ++record;
                }
            }
            *mapping = list;
            *mappingBytes = bytes;
            AddExtraMem(list, bytes);
        }
    }
    g_monitorLock.unlock();
}

}  // namespace

void AddReleaseMonitorPoint(long* address) {
    SetExtraMemoryCollector(&addReleaseMonitorList);
    std::lock_guard<std::mutex> lock(g_monitorLock);
    uintptr_t key = reinterpret_cast<uintptr_t>(address);
    g_recordedStacks.erase(key);
    g_monitored.insert(key);
}

__attribute__((noinline)) void RecordCallStackIfNeed(long* address) {
    uintptr_t key = reinterpret_cast<uintptr_t>(address);
    {
        std::lock_guard<std::mutex> lock(g_monitorLock);
        if (g_monitored.count(key) == 0) return;
    }
    // The four return addresses from the one into the caller of our caller
    // on. The unwinder reads the unwind tables, so the stack is right in
    // every build; a frame-pointer walk reads garbage in code built without
    // frame pointers (any optimised build), which made distinct call sites
    // look alike. Entry 0 lies in this function, entry 1 in our caller.
    constexpr int kSkipped = 2;
    void* frames[kSkipped + std::tuple_size<Stack>::value] = {};
    const int depth = ::backtrace(frames, static_cast<int>(sizeof frames / sizeof frames[0]));
    Stack stack{};
    for (int i = kSkipped; i < depth; ++i)
        stack[static_cast<size_t>(i - kSkipped)] = reinterpret_cast<uintptr_t>(frames[i]);
    std::lock_guard<std::mutex> lock(g_monitorLock);
    if (g_monitored.count(key) != 0) g_recordedStacks[key].insert(stack);
}

void RaiseSelfFatalException(uint32_t code) {
    if (code < 0xE0000000u || code > 0xEFFFFFFFu) return;
    siginfo_t signal;
    std::memset(&signal, 0, sizeof(signal));
    signal.si_signo = SIGABRT;
    signal.si_code = SI_QUEUE;
    signal.si_pid = getpid();
    signal.si_uid = getuid();
    signal.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(code));
    syscall(SYS_rt_tgsigqueueinfo, getpid(), morva::platform::crash::currentThreadId(), SIGABRT, &signal);
    // Not continuable: a handler that returned does not bring the caller back.
    abort();
}

}  // namespace CrashPost
