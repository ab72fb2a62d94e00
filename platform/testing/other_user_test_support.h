#pragma once

// Another local user for tests that run as root: a forked child that drops
// to kOtherUserId (its groups too) before it runs its body, and a pair of
// pipes so the test and the child can take turns. Header-only.
//
// Without root a test cannot become another user; such a test says so in
// its skip message (canActAsOtherUser() is false) and covers what it can.
//
// SharedTempFolder is the place both users reach, like /tmp: $TMPDIR points
// at it (and $XDG_RUNTIME_DIR is unset) while it lives, so the per-user
// folders that programs make under the temporary folder land there.

#include "platform/testing/temp_tree.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace morva::platform::testing {

// "nobody" on Debian; no file of the tests belongs to it.
constexpr uid_t kOtherUserId = 65534;
constexpr gid_t kOtherGroupId = 65534;
// The child's exit code when it could not become the other user.
constexpr int kOtherUserNotBecome = 120;

inline bool canActAsOtherUser() { return geteuid() == 0; }

class OtherUserProcess {
public:
    // Forks; the child becomes the other user and ends with body's result.
    // The environment is the test's (the child may change its own).
    explicit OtherUserProcess(const std::function<int(OtherUserProcess&)>& body) {
        if (pipe2(m_toChild, O_CLOEXEC) != 0 || pipe2(m_toParent, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            m_inChild = true;
            ::close(m_toChild[1]);
            ::close(m_toParent[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(kOtherGroupId, kOtherGroupId, kOtherGroupId) != 0 ||
                setresuid(kOtherUserId, kOtherUserId, kOtherUserId) != 0)
                _exit(kOtherUserNotBecome);
            _exit(body(*this));
        }
        ::close(m_toChild[0]);
        ::close(m_toParent[1]);
        m_toChild[0] = m_toParent[1] = -1;
    }
    ~OtherUserProcess() {
        if (m_pid > 0 && !m_joined) {
            kill(m_pid, SIGKILL);
            join();
        }
        for (int fd : {m_toChild[0], m_toChild[1], m_toParent[0], m_toParent[1]})
            if (fd >= 0) ::close(fd);
    }
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // One turn to the other side: a byte that `wait` on the other side reads.
    bool signal(char value = 1) {
        const int fd = m_inChild ? m_toParent[1] : m_toChild[1];
        ssize_t n;
        do {
            n = ::write(fd, &value, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }
    // The other side's next byte; -1 when it ended or `limitMs` passed
    // (a generous bound: the turn comes at once on a working system).
    int wait(int limitMs = 60000) {
        const int fd = m_inChild ? m_toChild[0] : m_toParent[0];
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, limitMs);
        } while (ready < 0 && errno == EINTR);
        char value = 0;
        if (ready != 1 || ::read(fd, &value, 1) != 1) return -1;
        return static_cast<unsigned char>(value);
    }

    // Waits for the child: its exit code, or -1 when it did not exit.
    int join() {
        int status = 0;
        pid_t done;
        do {
            done = waitpid(m_pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        m_joined = true;
        return done == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_inChild = false;
    bool m_joined = false;
    int m_toChild[2] = {-1, -1};
    int m_toParent[2] = {-1, -1};
};

// One environment variable set (or unset, for a null value) until the end of the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had) m_old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

class SharedTempFolder {
public:
    SharedTempFolder() {
        ::chmod(m_tree.root().c_str(), 0755);
        m_tree.mkdir("shared");
        ::chmod(path().c_str(), 01777);
        m_tmp = std::make_unique<ScopedVariable>("TMPDIR", path().c_str());
    }
    std::string path() const { return m_tree.path("shared"); }

private:
    TempTree m_tree;
    ScopedVariable m_runtime{"XDG_RUNTIME_DIR", nullptr};
    std::unique_ptr<ScopedVariable> m_tmp;
};

}  // namespace morva::platform::testing
