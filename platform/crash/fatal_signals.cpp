#include "platform/crash/fatal_signals.h"

#include "platform/crash/thread_suspend.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace morva::platform::crash {
namespace {

constexpr int kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

struct sigaction g_previous[kSignalCount];
bool g_havePrevious = false;

// The alternate stack this module mapped: guard page + kAlternateStackBytes.
void* g_stackMapping = nullptr;
size_t g_stackMappingBytes = 0;

int indexOf(int signalNumber) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == signalNumber) return i;
    }
    return -1;
}

void giveAlternateStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAlternateStackBytes) {
        return;  // the thread has a large enough one already (a sanitizer's, say)
    }
    if (g_stackMapping != nullptr) return;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = page + kAlternateStackBytes;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    mprotect(mapping, page, PROT_NONE);  // an overflow of the handler faults instead of writing on
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAlternateStackBytes;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, bytes);
        return;
    }
    g_stackMapping = mapping;
    g_stackMappingBytes = bytes;
}

}  // namespace

bool installFatalHandlers(FatalSignalHandler handler) {
    installSuspendHandler();
    giveAlternateStack();
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = handler;
    // Not deferred: a fault inside the handler must reach it again (the
    // report's guarded steps jump out of such a fault); a blocked fault
    // signal would make the kernel end the process on the spot.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    bool ok = true;
    bool savePrevious = !g_havePrevious;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction previous;
        if (sigaction(kFatalSignals[i], &action, &previous) != 0) {
            ok = false;
            continue;
        }
        if (savePrevious) g_previous[i] = previous;
    }
    g_havePrevious = true;
    return ok;
}

bool fatalHandlersIntact(FatalSignalHandler handler) {
    for (int signalNumber : kFatalSignals) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0) return false;
        if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != handler) return false;
    }
    return true;
}

void restoreFatalHandlers() {
    if (g_havePrevious) {
        for (int i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
        g_havePrevious = false;
    }
    if (g_stackMapping != nullptr) {
        stack_t current;
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* ours = static_cast<char*>(g_stackMapping) + page;
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == ours &&
            !(current.ss_flags & SS_ONSTACK)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(g_stackMapping, g_stackMappingBytes);
            g_stackMapping = nullptr;
            g_stackMappingBytes = 0;
        }
        // Otherwise another thread installed it or it is in use: it stays mapped.
    }
}

void passOn(int signalNumber, const siginfo_t* info) {
    int index = indexOf(signalNumber);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof(fallback));
    fallback.sa_handler = SIG_DFL;
    sigaction(signalNumber, (index >= 0 && g_havePrevious) ? &g_previous[index] : &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) {
        // Blocked while this handler runs, so it arrives once the handler returns.
        syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signalNumber);
    }
}

void currentAlternateStack(void** limit, void** base) {
    *limit = nullptr;
    *base = nullptr;
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_ONSTACK)) return;
    *limit = current.ss_sp;
    *base = static_cast<char*>(current.ss_sp) + current.ss_size;
}

}  // namespace morva::platform::crash
