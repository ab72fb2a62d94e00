/*
 * Turns the end signals into work on an ordinary thread by way of a pipe. The handler only writes
 * the signal number as one byte; a detached watcher blocks on the read end, runs the callback,
 * then ends the process by the same signal. The pipe and the watcher must exist before the
 * handlers are installed, since the handler writes to a global descriptor.
 */
#include "crashpost/base/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace crashpost {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The write end of the watcher's pipe, for the handler.
int g_pipeWrite = -1;

// write is async-signal-safe, and errno is restored because the interrupted code may be about to
// read it.
void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal to act on.
    ssize_t n;
    do {
        n = write(g_pipeWrite, &byte, 1);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

[[noreturn]] void endBy(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // raise signals the calling thread, so a blocked signal would stay pending and not end the
    // process.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // Reached only if the signal did not end the process; SIGTERM (15) then gives exit status 143.
    _exit(128 + signal);
}

}  // namespace

bool InstallEndSignals(std::function<void(int)> onEnd) {
    // The crashed program may have started the tool with them blocked.
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int flags = fcntl(fds[1], F_GETFL);
    // Only the write end is non-blocking: the handler must never wait, while the watcher should.
    fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    g_pipeWrite = fds[1];
    const int readFd = fds[0];
    try {
        std::thread([readFd, onEnd = std::move(onEnd)] {
            unsigned char byte = 0;
            for (;;) {
                const ssize_t n = read(readFd, &byte, 1);
                if (n == 1) break;
                if (n < 0 && errno == EINTR) continue;
                return;  // the pipe broke: nothing to watch
            }
            if (onEnd) onEnd(byte);
            endBy(byte);
        }).detach();
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        g_pipeWrite = -1;
        return false;
    }
    for (int s : kSignals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN && s != SIGTERM) continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(s, &action, nullptr);
    }
    return true;
}

void UninstallEndSignals() {
    for (int s : kSignals) {
        struct sigaction current {};
        // Skips signals that were left ignored at installation, so they stay ignored.
        if (sigaction(s, nullptr, &current) != 0 || current.sa_handler != onSignal) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

}  // namespace crashpost
