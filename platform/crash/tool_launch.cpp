/*
 * Starts a helper program from a crashing process and tells whether it signalled, ended or ran out
 * of time. ToolDescriptors is built beforehand because its file actions allocate; runToolAndWait
 * then swaps the real event and pidfd onto the two held numbers, spawns, restores placeholders and
 * waits. The wait only polls the event and never reads it, so once set it stays set for later
 * checks. The formatting helpers write into the caller's buffers without touching the heap.
 */
#include "platform/crash/tool_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

extern char** environ;

namespace morva::platform::crash {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A negative descriptor is skipped by poll, which then returns 0, so a missing event reads as not
// set.
bool eventIsSet(int event) {
    pollfd probe{event, POLLIN, 0};
    return poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN);
}

// What a held number shows while no report uses it: an eventfd, which needs
// no file system.
int placeholder() { return eventfd(0, EFD_CLOEXEC); }

// The monotonic clock keeps the deadline unaffected when the wall clock is set.
int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int createHandOffEvent() { return eventfd(0, EFD_CLOEXEC); }

// pidfd_open makes it close-on-exec.
int openOwnProcessDescriptor() { return pidfdOpen(getpid()); }

void closeDescriptor(int fd) {
    if (fd >= 0) close(fd);
}

void allowDescendantsToRead(bool allow) {
#ifdef PR_SET_PTRACER
    // Naming ourselves lets every descendant of ours read us, with no race
    // between the tool's start and a grant for its pid.
    prctl(PR_SET_PTRACER, allow ? static_cast<unsigned long>(getpid()) : 0UL, 0, 0, 0);
#endif
}

bool isExecutableFile(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    struct stat info;
    // Directories can pass the X_OK check too, so the file type is tested first.
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return access(path, X_OK) == 0;
}

// Members initialise in declaration order, so both numbers exist before m_child builds its actions
// from them.
ToolDescriptors::ToolDescriptors()
    : m_event(placeholder()), m_process(placeholder()), m_child(std::vector<int>{m_event, m_process}) {}

ToolDescriptors::~ToolDescriptors() {
    closeDescriptor(m_event);
    closeDescriptor(m_process);
}

ToolWaitResult runToolAndWait(const ToolDescriptors& descriptors, char* const argv[], int handOffEvent,
                              int processDescriptor, int limitMs) {
    if (!descriptors.ready()) return ToolWaitResult::kNotStarted;
    // dup3 changes what the held number refers to but not the number itself, which the prebuilt
    // file actions name.
    if (handOffEvent >= 0) dup3(handOffEvent, descriptors.m_event, O_CLOEXEC);
    if (processDescriptor >= 0) dup3(processDescriptor, descriptors.m_process, O_CLOEXEC);
    pid_t tool = 0;
    const int spawned = spawnChild(&tool, argv[0], argv, environ, descriptors.m_child);
    // The held numbers keep no second reference to the event or the pidfd.
    const int blank = placeholder();
    if (blank >= 0) {
        dup3(blank, descriptors.m_event, O_CLOEXEC);
        dup3(blank, descriptors.m_process, O_CLOEXEC);
        close(blank);
    }
    if (spawned != 0) return ToolWaitResult::kNotStarted;
    int toolFd = pidfdOpen(tool);
    const int64_t deadline = monotonicMs() + (limitMs > 0 ? limitMs : kDefaultToolWaitLimitMs);
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            closeDescriptor(toolFd);
            return eventIsSet(handOffEvent) ? ToolWaitResult::kHandedOff : ToolWaitResult::kTimedOut;
        }
        pollfd fds[2] = {{handOffEvent, POLLIN, 0}, {toolFd, POLLIN, 0}};
        // Without a pidfd the tool's end is seen by polling waitpid.
        const int slice = static_cast<int>(toolFd >= 0 ? left : (left < 100 ? left : 100));
        int got = poll(fds, toolFd >= 0 ? 2 : 1, slice);
        // An interrupted poll falls through to the checks below, and the next round recomputes the
        // time left.
        if (got < 0 && errno != EINTR) break;
        // Checked before waitpid: a tool that has handed off is not reaped here.
        if (eventIsSet(handOffEvent)) {
            closeDescriptor(toolFd);
            return ToolWaitResult::kHandedOff;
        }
        int status = 0;
        pid_t ended = waitpid(tool, &status, WNOHANG);
        // ECHILD means there is no child left to wait for, as when SIGCHLD is ignored and the
        // kernel reaps it.
        if (ended == tool || (ended < 0 && errno == ECHILD)) {
            closeDescriptor(toolFd);
            // It may have set the event just before it ended.
            return eventIsSet(handOffEvent) ? ToolWaitResult::kHandedOff : ToolWaitResult::kToolEnded;
        }
    }
    closeDescriptor(toolFd);
    return ToolWaitResult::kToolEnded;
}

size_t formatHex(char* out, uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Fills from the right, padding with zeros and dropping higher digits: 0x1A2B gives "001A2B"
    // for 6 digits and "2B" for 2.
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    out[digits] = '\0';
    return static_cast<size_t>(digits);
}

size_t formatDecimal(char* out, uint64_t value) {
    // The largest 64-bit value has 20 digits. The loop body runs at least once, so 0 gives "0".
    char reversed[21];
    size_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\0';
    return n;
}

size_t copyText(char* out, size_t room, const char* text) {
    if (room == 0) return 0;
    size_t n = 0;
    if (text != nullptr) {
        // The n + 1 keeps a byte for the NUL: room 4 and "crash" give "cra" and 3.
        for (; n + 1 < room && text[n] != '\0'; ++n) out[n] = text[n];
    }
    out[n] = '\0';
    return n;
}

}  // namespace morva::platform::crash
