#include "platform/display/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <vector>

namespace morva::platform::testing {

XvfbServer::XvfbServer(const std::string& screen)
    : XvfbServer("Xvfb", {"-screen", "0", screen, "-nolisten", "tcp", "-noreset"}) {}

XvfbServer::XvfbServer(const std::string& program, const std::vector<std::string>& serverArgs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    const std::string displayFd = std::to_string(fds[1]);
    std::vector<std::string> args = {program, "-displayfd", displayFd};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    // fork rather than posix_spawn: only a child of our own can ask for a
    // signal when its parent dies. Between fork and exec the child calls
    // only async-signal-safe functions (the process has other threads).
    m_pid = ::fork();
    if (m_pid == 0) {
        // A test that dies (abort, a sanitizer's exit, a time-out's SIGKILL)
        // takes its server with it. The signal comes when the thread that
        // forked ends, which is the test's own thread for as long as the
        // server is in use.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
        // No inherited standard streams: a server that outlived its test
        // would hold ctest's output pipe open and stall the whole run.
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // The display pipe is the one descriptor the server keeps.
        const int flags = ::fcntl(fds[1], F_GETFD);
        if (flags < 0 || ::fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC) != 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(devNull);
    ::close(fds[1]);
    if (m_pid < 0) {
        m_pid = -1;
        ::close(fds[0]);
        return;
    }
    // A private display comes without a session bus. Left unset, libdbus
    // (Qt's accessibility and tray set-up ask for the bus) tries to launch
    // one by forking, and that child can hang on a lock another thread of
    // the test held; every program on this display then waits on it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    // The server writes its display number and a newline once it is ready.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            if (!number.empty()) m_display = ":" + number;
            break;
        }
        number += c;
    }
    ::close(fds[0]);
}

XvfbServer::~XvfbServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace morva::platform::testing
