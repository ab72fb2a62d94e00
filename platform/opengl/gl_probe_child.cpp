#include "platform/opengl/gl_probe_child.h"

#include "platform/process/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

extern char** environ;

namespace morva::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline` for poll, rounded up (a wait of 0 ms
// before the deadline would spin), 0 once it has passed.
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits until `fd` is readable or the deadline passes; false at the deadline
// or when poll fails.
bool readableBefore(int fd, Clock::time_point deadline) {
    pollfd wanted{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&wanted, 1, msUntil(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// Reads the helper's output until it closes it. False when the helper
// overran: more than the limit, or still writing at the deadline.
bool readReply(int fd, Clock::time_point deadline, std::string* reply) {
    char buffer[kGlProbeReplyLimitBytes + 1];
    size_t size = 0;
    for (;;) {
        if (!readableBefore(fd, deadline)) return false;
        const ssize_t got = ::read(fd, buffer + size, sizeof buffer - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        size += static_cast<size_t>(got);
        if (size > kGlProbeReplyLimitBytes) return false;
    }
    reply->assign(buffer, size);
    return true;
}

// Waits for the helper to end until the deadline. True once it has ended
// (it is then a zombie, reaped by reap), false at the deadline.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec
    if (pidfd >= 0) {
        const bool ended = readableBefore(pidfd, deadline);
        ::close(pidfd);
        return ended;
    }
    // A kernel or a sandbox without pidfds: the helper has closed its
    // output, the last step of its exit, so this takes a turn or two.
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc != 0 && errno == EINTR) continue;
        if (rc != 0 || info.si_pid != 0) return rc == 0;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reaps the helper, killed first unless it has ended; true when it ended on
// its own with code 0.
bool reap(pid_t pid, bool ended) {
    if (!ended) ::kill(pid, SIGKILL);  // not reaped yet, so the id is still the helper's
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return ended && rc == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The text of one line of printable ASCII ending in its newline; "" for
// anything else.
std::string lineText(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return {};
    const std::string text = reply.substr(0, reply.size() - 1);
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return {};
    return text;
}

}  // namespace

std::string probeOpenGlInChild(const std::string& helperPath, int budgetMs) {
    if (helperPath.empty() || budgetMs <= 0) return {};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const ChildDescriptors descriptors({}, StandardStreams{kNullStream, output[1], kParentStream});
    std::string program = helperPath;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int spawned = spawnChild(&pid, program.c_str(), argv, environ, descriptors);
    // Only the helper writes: its end of the pipe closing is the reply's end.
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return {};
    }
    std::string reply;
    const bool whole = readReply(output[0], deadline, &reply);
    // Closed before the kill, so a helper stuck writing fails at once too.
    ::close(output[0]);
    const bool ended = whole && endsBefore(pid, deadline);
    return reap(pid, ended) ? lineText(reply) : std::string();
}

}  // namespace morva::platform
