#pragma once

// One child process started from a command line, watched for its end.
//
// start splits the UTF-8 command line into words (blanks separate them,
// double quotes group, a backslash before a quote or backslash escapes it),
// runs the first word as the program (looked up in PATH when it has no
// slash) with posix_spawn, the parent's environment and folder, and of its
// descriptors the standard streams 0, 1 and 2 only
// (platform/process/child_spawn.h). A thread per child waits on its pidfd
// and calls the exit callback with the exit code once the child has ended.
//
// Exit codes: the child's exit status; 0xFFFFFFFF after terminate (the
// child is killed with SIGKILL); 128 + the signal when another signal ended
// it; kStillActive (259) while it runs.
//
// wait(ms) gives kWaitObject0 (0) once the child has ended, kWaitTimeout
// (258) when it still runs after `ms` milliseconds (kInfinite waits for
// ever), kWaitFailed without a child.
//
// Destruction stops the exit watch, waiting for a running exit callback to
// return (so the callback must not destroy its own MVProcess); the child
// keeps running and is reaped in the background when it ends.
//
// Threads: the exit callback runs on the watch thread; exitCode may be
// called from any thread. start, terminate, isRunning, wait,
// setExitCallback and destruction belong to the owning thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/common/mvcommon_export.h"

namespace MORVA {
namespace Common {

class MVCOMMON_API MVProcess {
public:
    static constexpr uint32_t kStillActive = 259;
    static constexpr uint32_t kTerminatedExitCode = 0xFFFFFFFFu;
    static constexpr uint32_t kWaitObject0 = 0;
    static constexpr uint32_t kWaitTimeout = 258;
    static constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    MVProcess();
    ~MVProcess();
    MVProcess(const MVProcess&) = delete;
    MVProcess& operator=(const MVProcess&) = delete;

    // An empty callback keeps the stored one.
    void setExitCallback(std::function<void(unsigned int)> callback);
    bool start(const std::string& commandLine);
    bool isRunning();
    void terminate();
    uint32_t wait(uint32_t milliseconds);
    uint32_t exitCode();
    pid_t id() const { return m_pid; }

    // The words start runs; exported for the tests.
    static std::vector<std::string> splitCommandLine(const std::string& commandLine);

private:
    void watch();
    // Ends the watch thread (joins it) and lets the background reap the
    // child when its exit code is not known yet; closes the pidfd.
    void releaseChild();

    pid_t m_pid = 0;
    std::string m_commandLine;
    std::function<void(unsigned int)> m_exitCallback;
    std::mutex m_exitLock;  // guards m_exitCode, m_exitCodeKnown and the reaping of the child
    uint32_t m_exitCode = 0;
    bool m_exitCodeKnown = false;
    bool m_terminated = false;
    int m_pidfd = -1;
    int m_cancelFd = -1;  // eventfd that stops the watch thread
    std::thread m_watch;
};

}  // namespace Common
}  // namespace MORVA
