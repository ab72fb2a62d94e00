/*
 * Starts a child, watches for its end and keeps its exit code. start splits the command line,
 * spawns the first word and opens a pidfd for the child and an eventfd for cancelling; watch then
 * polls both on its own thread. While the object holds the child, exitCode is the one place that
 * reaps it, under m_exitLock, and it stores the result for later calls; polling a pidfd does not
 * reap. releaseChild ends the watch before the descriptors are closed and hands a child that is
 * not yet reaped to a detached thread. start calls it before taking a new child, and so does the
 * destructor.
 */
#include "launcher/common/mv_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/common/mv_logger.h"
#include "platform/process/child_spawn.h"

extern char** environ;

namespace MORVA {
namespace Common {
namespace {

#ifndef P_PIDFD
// Stands in where the system headers do not define the name; 3 is the value the Linux kernel uses
// for it in waitid.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Goes through syscall, so no C library wrapper is needed. It returns -1 with errno set on
// failure, and the kernel makes the new descriptor close-on-exec.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// A pidfd stays bound to its process, so the signal cannot hit another one that was given the same
// pid later.
int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

MVProcess::MVProcess() = default;

// releaseChild has to run first: it still needs m_pid, and destroying a std::thread that is still
// joinable would end the program.
MVProcess::~MVProcess() {
    releaseChild();
    m_pid = 0;
}

// The watch thread reads the callback without taking m_exitLock, so it has to be in place before
// start.
void MVProcess::setExitCallback(std::function<void(unsigned int)> callback) {
    if (callback) m_exitCallback = std::move(callback);
}

// One pass with two flags. inWord is apart from word.empty() so that an empty pair of quotes still
// counts as a word: a "" b gives three words, the second empty. Quotes may open in the middle of a
// word, and an unclosed one runs to the end of the line.
std::vector<std::string> MVProcess::splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        // The escape works inside and outside quotes, and ++i skips the escaped character so that
        // it cannot open or close a quote. A backslash before anything else, or at the very end,
        // is kept: C:\dir stays as it is.
        if (c == '\\' && i + 1 < commandLine.size() &&
            (commandLine[i + 1] == '"' || commandLine[i + 1] == '\\')) {
            word.push_back(commandLine[++i]);
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool MVProcess::start(const std::string& commandLine) {
    // exitCode reaps the old child if it has ended, so this both tests and settles its state. An
    // exit status has only 8 bits and cannot be mistaken for 259.
    if (m_pid > 0 && exitCode() == kStillActive) {
        MVLogger(MVLogLevel::Error).Stream()
            << "There is one game process running already, cannot start another one";
        return false;
    }
    if (m_pid > 0) {
        // Must come before the flags are reset: it joins the old watch, whose callback may still
        // be running, and it reads m_exitCodeKnown to see whether the old child still needs
        // reaping.
        releaseChild();
        m_pid = 0;
        std::lock_guard<std::mutex> lock(m_exitLock);
        m_exitCodeKnown = false;
        m_terminated = false;
    }
    m_commandLine = commandLine;
    std::vector<std::string> words = splitCommandLine(m_commandLine);
    if (words.empty()) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed create game process with cmd" << commandLine << ", error:" << ENOENT;
        return false;
    }
    // The pointers lead into words, which must not change until the spawn is done.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The standard streams only: the launcher's other descriptors (its log,
    // the browser engine's sockets) are not the child's.
    const morva::platform::ChildDescriptors standardOnly;
    const int rc = morva::platform::spawnChild(&pid, argv[0], argv.data(), environ, standardOnly,
                                               morva::platform::ProgramLookup::kSearchPath);
    // The error number is the return value itself, not errno. m_pid is still 0 here, so wait then
    // gives kWaitFailed.
    if (rc != 0) {
        MVLogger(MVLogLevel::Error).Stream()
            << "Failed create game process with cmd" << commandLine << ", error:" << rc;
        return false;
    }
    m_pid = pid;
    m_pidfd = pidfdOpen(pid);
    if (m_pidfd < 0) {
        // Without a pidfd the child can still be reaped by pid; it gets no
        // exit watch, as when the watch cannot be set up.
        MVLogger(MVLogLevel::Error).Stream() << "Failed to register wait object, error:" << errno;
        return true;
    }
    // The counter starts at 0, so the descriptor becomes readable only when releaseChild writes to
    // it.
    m_cancelFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_cancelFd < 0) {
        MVLogger(MVLogLevel::Error).Stream() << "Failed to register wait object, error:" << errno;
        return true;
    }
    // Started last, since watch reads both descriptors without a lock as soon as it runs.
    m_watch = std::thread([this] { watch(); });
    return true;
}

void MVProcess::watch() {
    pollfd fds[2] = {{m_pidfd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // Cancelling is looked at first: if the child ends at the same moment, the callback is not
        // called.
        if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
    }
    // exitCode has released m_exitLock by the time the callback runs, so the callback may call
    // exitCode itself.
    const uint32_t code = exitCode();
    if (m_exitCallback) m_exitCallback(code);
}

uint32_t MVProcess::exitCode() {
    std::lock_guard<std::mutex> lock(m_exitLock);
    // A child can be reaped only once. Whichever thread gets here first stores the code, and later
    // calls return it without asking the kernel.
    if (m_exitCodeKnown) return m_exitCode;
    if (m_pid <= 0) return 0;
    siginfo_t info{};
    int rc = m_pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG)
                          : ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG);
    if (rc != 0) return 0;
    // With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid, zeroed above, then
    // stays 0.
    if (info.si_pid == 0) return kStillActive;
    // The order matters: a child that exited by itself with 3 just before the kill arrived reports
    // 3, not the terminated code. A death by signal 11 without terminate gives 128 + 11 = 139.
    if (info.si_code == CLD_EXITED)
        m_exitCode = static_cast<uint32_t>(info.si_status);
    else if (m_terminated)
        m_exitCode = kTerminatedExitCode;
    else
        m_exitCode = 128u + static_cast<uint32_t>(info.si_status);
    m_exitCodeKnown = true;
    return m_exitCode;
}

bool MVProcess::isRunning() { return m_pid > 0 && exitCode() == kStillActive; }

void MVProcess::terminate() {
    if (m_pid <= 0) return;
    {
        std::lock_guard<std::mutex> lock(m_exitLock);
        // Once the code is known the child has been reaped and its pid may belong to another
        // process, so nothing is sent.
        if (m_exitCodeKnown) return;
        // Set before the signal goes out; otherwise the watch thread could reap the killed child
        // first and report 128 + 9 = 137.
        m_terminated = true;
    }
    if (m_pidfd >= 0)
        pidfdSendSignal(m_pidfd, SIGKILL);
    else
        ::kill(m_pid, SIGKILL);
}

// Polls the pidfd, which stays readable after the child has ended, so waiting again succeeds at
// once. The child's code is left for exitCode to collect.
uint32_t MVProcess::wait(uint32_t milliseconds) {
    if (m_pid <= 0) return kWaitFailed;
    {
        std::lock_guard<std::mutex> lock(m_exitLock);
        if (m_exitCodeKnown) return kWaitObject0;
    }
    if (m_pidfd < 0) return exitCode() == kStillActive ? kWaitTimeout : kWaitObject0;
    pollfd fd = {m_pidfd, POLLIN, 0};
    // poll takes a signed int and treats a negative value as no limit, so larger values are
    // capped: 0x80000000 would otherwise turn negative.
    const int timeout =
        milliseconds == kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(milliseconds, 0x7FFFFFFF));
    int n;
    do {
        n = ::poll(&fd, 1, timeout);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kWaitFailed;
    return n == 0 ? kWaitTimeout : kWaitObject0;
}

void MVProcess::releaseChild() {
    if (m_watch.joinable()) {
        const uint64_t one = 1;
        // An eventfd takes writes of 8 bytes, hence the uint64_t. The write makes it readable and
        // wakes the poll in watch.
        if (::write(m_cancelFd, &one, sizeof one) < 0) {
        }
        if (m_watch.get_id() == std::this_thread::get_id())
            m_watch.detach();  // destroyed from its own callback: a misuse the header forbids
        else
            m_watch.join();
    }
    if (m_cancelFd >= 0) ::close(m_cancelFd);
    m_cancelFd = -1;
    // Read after the join, because the watch thread may have reaped the child just before it
    // stopped.
    bool known;
    {
        std::lock_guard<std::mutex> lock(m_exitLock);
        known = m_exitCodeKnown;
    }
    if (m_pid > 0 && !known) {
        // The child runs on; someone must collect it when it ends, or it
        // stays a zombie for the life of the launcher.
        const int pidfd = m_pidfd;
        const pid_t pid = m_pid;
        std::thread([pidfd, pid] {
            siginfo_t info{};
            if (pidfd >= 0) {
                while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
                }
                ::close(pidfd);
            } else {
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
                }
            }
        }).detach();
    } else if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
    // Closed above or owned by the background thread by now, so it must not be used or closed from
    // here again.
    m_pidfd = -1;
}

}  // namespace Common
}  // namespace MORVA
