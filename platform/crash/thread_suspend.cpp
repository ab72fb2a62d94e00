#include "platform/crash/thread_suspend.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace morva::platform::crash {
namespace {

// 1 while parked threads must stay; futex word.
std::atomic<uint32_t> g_hold{0};
// Threads inside the park loop; futex word.
std::atomic<uint32_t> g_parked{0};
// 1 from the first tgkill to the end of the resume; a stray suspend signal
// outside that window does nothing.
std::atomic<int> g_active{0};
std::atomic<bool> g_installed{false};

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int64_t nowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void suspendHandler(int, siginfo_t*, void*) {
    int savedErrno = errno;
    if (g_active.load() != 0) {
        g_parked.fetch_add(1);
        futex(&g_parked, FUTEX_WAKE, INT32_MAX, nullptr);
        while (g_hold.load() == 1) futex(&g_hold, FUTEX_WAIT, 1, nullptr);
        g_parked.fetch_sub(1);
        futex(&g_parked, FUTEX_WAKE, INT32_MAX, nullptr);
    }
    errno = savedErrno;
}

// Waits on g_parked until `done(value)` or the deadline.
template <typename Done>
void waitParked(int64_t deadline, Done done) {
    for (;;) {
        uint32_t value = g_parked.load();
        if (done(value)) return;
        int64_t left = deadline - nowMs();
        if (left <= 0) return;
        timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
        futex(&g_parked, FUTEX_WAIT, value, &timeout);
    }
}

// True when thread `tid` of this process has `signal` in its blocked set,
// as its /proc status file says ("SigBlk:", hexadecimal, bit signal - 1).
// A status that cannot be read says nothing: false, so the thread is sent
// the signal and waited for as before. A stack buffer and raw system calls
// only: this runs inside the crash handler.
bool blocksSignal(int tid, int signal) {
    char path[48];
    char* at = path;
    for (const char* p = "/proc/self/task/"; *p != '\0'; ++p) *at++ = *p;
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(tid); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0) *at++ = digits[--count];
    for (const char* p = "/status"; *p != '\0'; ++p) *at++ = *p;
    *at = '\0';

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The whole file is about 1.5 KB; SigBlk comes in its first half.
    char text[4096];
    size_t length = 0;
    while (length < sizeof(text) - 1) {
        ssize_t got = read(fd, text + length, sizeof(text) - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    text[length] = '\0';

    static const char kKey[] = "\nSigBlk:";
    const char* found = nullptr;
    for (size_t i = 0; i + sizeof(kKey) - 1 <= length && found == nullptr; ++i) {
        size_t same = 0;
        while (same < sizeof(kKey) - 1 && text[i + same] == kKey[same]) ++same;
        if (same == sizeof(kKey) - 1) found = text + i + same;
    }
    if (found == nullptr) return false;
    while (*found == ' ' || *found == '\t') ++found;
    uint64_t mask = 0;
    int nibbles = 0;
    for (; nibbles < 16; ++nibbles, ++found) {
        int nibble = *found >= '0' && *found <= '9'   ? *found - '0'
                     : *found >= 'a' && *found <= 'f' ? *found - 'a' + 10
                     : *found >= 'A' && *found <= 'F' ? *found - 'A' + 10
                                                      : -1;
        if (nibble < 0) break;
        mask = (mask << 4) | static_cast<uint64_t>(nibble);
    }
    if (nibbles == 0 || signal < 1 || signal > 64) return false;
    return (mask >> (signal - 1)) & 1;
}

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

int suspendSignal() { return SIGRTMIN + 6; }

int currentThreadId() { return static_cast<int>(syscall(SYS_gettid)); }

bool installSuspendHandler() {
    if (g_installed.load()) return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = suspendHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(suspendSignal(), &action, nullptr) != 0) return false;
    g_installed.store(true);
    return true;
}

int suspendOtherThreads(int deadlineMs) {
    if (!g_installed.load()) return 0;
    int64_t deadline = nowMs() + deadlineMs;
    g_hold.store(1);
    g_active.store(1);
    int self = currentThreadId();
    int pid = getpid();
    uint32_t sent = 0;
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            long got = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (got <= 0) break;
            for (long at = 0; at < got;) {
                auto* entry = reinterpret_cast<LinuxDirent64*>(buffer + at);
                at += entry->d_reclen;
                int tid = 0;
                const char* name = entry->d_name;
                if (*name < '0' || *name > '9') continue;
                for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
                if (tid == self) continue;
                // Such a thread would never run the handler, and the wait
                // would last to the deadline: it is left running (the
                // tool's dump stops every thread itself).
                if (blocksSignal(tid, suspendSignal())) continue;
                if (syscall(SYS_tgkill, pid, tid, suspendSignal()) == 0) ++sent;
            }
        }
        close(dir);
    }
    waitParked(deadline, [sent](uint32_t parked) { return parked >= sent; });
    return static_cast<int>(g_parked.load());
}

void resumeOtherThreads(int deadlineMs) {
    int64_t deadline = nowMs() + deadlineMs;
    g_hold.store(0);
    futex(&g_hold, FUTEX_WAKE, INT32_MAX, nullptr);
    waitParked(deadline, [](uint32_t parked) { return parked == 0; });
    g_active.store(0);
}

}  // namespace morva::platform::crash
