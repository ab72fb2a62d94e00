/*
 * Exercises the single-instance guard from two sides: through separate probe processes and through
 * direct calls in the test process. Probe starts the helper program with pipes on its standard
 * input and output, so a test can read its answer line and then end it by closing the input or
 * with SIGKILL. The fixture points XDG_RUNTIME_DIR at a temporary folder and releases the guard
 * before and after a test, because the answer is process-wide state that would otherwise carry
 * over.
 */
#include "platform/instance/single_instance.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using morva::platform::testing::TempTree;

const wchar_t kGuard[] = L"Global\\morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}";
const char kGuardFile[] = "morva_client_single_event{0B8EC0F8-F308-4387-B3A7-1346C642CABF}.lock";

// One run of the probe program: its answer line, and its standard input,
// whose closing ends it.
class Probe {
public:
    explicit Probe(const std::string& name) {
        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of probes started later. If one inherited the write end
        // of an earlier probe's input, closing it here would not give that probe end of file, and
        // end() would hang. The dup2 copies made for the child do not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(INSTANCE_PROBE_PATH), const_cast<char*>(name.c_str()), nullptr};
        if (posix_spawn(&m_pid, INSTANCE_PROBE_PATH, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies now. While out[1] stayed open here, answer() would not see
        // end of file from a probe that died without printing.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~Probe() {
        end();
        if (m_stdout >= 0) close(m_stdout);
    }

    // The answer line, waiting up to 60 s; "" when none came.
    std::string answer() {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_stdout, POLLIN, 0};
            // Waits in slices of one second so that the deadline is checked again even when the
            // probe stays silent.
            if (poll(&p, 1, 1000) <= 0) continue;
            char buffer[128];
            ssize_t n = read(m_stdout, buffer, sizeof(buffer));
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    void kill() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        // Waiting here matters to callers: once the process is reaped its descriptors are closed,
        // so the flock is gone before the next probe starts.
        reap();
    }
    // Lets it release and exit; its exit status.
    int end() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
        return reap();
    }

private:
    // Waits once and keeps the raw wait status, so kill(), end() and the destructor may follow
    // each other. A status of 0 means a normal exit with code 0; -1 remains when no process was
    // started.
    int reap() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = status;
        return status;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_status = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock code refuses a runtime folder that group or others may write, so the mode is
        // set whatever the umask was.
        chmod(m_runtime.root().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", m_runtime.root().c_str(), 1);
        releaseSingleInstance();
    }
    void TearDown() override { releaseSingleInstance(); }

    TempTree m_runtime;
};

TEST_F(SingleInstanceTest, OnePlayerOfTwoStartedTogetherRunsAndAKilledOneBlocksNothing) {
    Probe a("Global\\morva_test_guard");
    Probe b("Global\\morva_test_guard");
    std::string answerA = a.answer();
    std::string answerB = b.answer();
    ASSERT_FALSE(answerA.empty());
    ASSERT_FALSE(answerB.empty());
    // Exactly one holds the guard, and each keeps its answer.
    EXPECT_NE(answerA, answerB);
    for (const std::string& answer : {answerA, answerB}) {
        EXPECT_TRUE(answer == "check=0 again=0" || answer == "check=-1 again=-1") << answer;
    }
    Probe& holder = answerA == "check=0 again=0" ? a : b;
    Probe& other = &holder == &a ? b : a;
    // The refused probe goes first: it holds no lock, so its exit must leave the holder's in
    // place.
    EXPECT_EQ(other.end(), 0);

    holder.kill();
    Probe c("Global\\morva_test_guard");
    EXPECT_EQ(c.answer(), "check=0 again=0");
    Probe d("Global\\morva_test_guard");
    EXPECT_EQ(d.answer(), "check=-1 again=-1");
    EXPECT_EQ(c.end(), 0);
    Probe e("Global\\morva_test_guard");  // after a clean release
    EXPECT_EQ(e.answer(), "check=0 again=0");
}

TEST_F(SingleInstanceTest, AnswerIsKeptUntilRelease) {
    // Another holder of the same file, as a second process would be.
    std::string path = m_runtime.path(kGuardFile);
    // A separate open makes its own open file description, so this flock conflicts with the
    // guard's even inside one process.
    int other = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(checkSingleInstance(kGuard), -1);
    flock(other, LOCK_UN);
    EXPECT_EQ(checkSingleInstance(kGuard), -1);  // still the first answer
    releaseSingleInstance();
    EXPECT_EQ(checkSingleInstance(kGuard), 0);
    EXPECT_EQ(checkSingleInstance(kGuard), 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // we hold it now
    releaseSingleInstance();
    releaseSingleInstance();  // nothing held: nothing happens
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(SingleInstanceTest, NamesStayInsideTheLockFolder) {
    // "Local\" is cut, then both backslashes and slashes turn into "_": "..\../escape/x" ends as
    // ".._.._escape_x.lock".
    EXPECT_EQ(checkSingleInstance(L"Local\\..\\../escape/x"), 0);
    struct stat info;
    EXPECT_EQ(stat(m_runtime.path(".._.._escape_x.lock").c_str(), &info), 0);
    EXPECT_NE(stat(m_runtime.path("../escape").c_str(), &info), 0);
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderUsesAPrivateTempFolder) {
    TempTree tmp;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", tmp.root().c_str(), 1);
    EXPECT_EQ(checkSingleInstance(kGuard), 0);
    std::string folder = tmp.path("morva-" + std::to_string(geteuid()));
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(stat((folder + "/" + kGuardFile).c_str(), &info), 0);
    // Without this release the next check would return the kept 0 and never look at the new
    // TMPDIR.
    releaseSingleInstance();

    // A folder others may write is not trusted: the player runs unguarded.
    std::string shared = tmp.path("shared");
    tmp.mkdir("shared");
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    setenv("TMPDIR", shared.c_str(), 1);
    ASSERT_EQ(mkdir((shared + "/morva-" + std::to_string(geteuid())).c_str(), 0777), 0);
    // The umask may have taken the write bits from mkdir's 0777, and the folder would then pass as
    // private.
    chmod((shared + "/morva-" + std::to_string(geteuid())).c_str(), 0777);
    EXPECT_EQ(checkSingleInstance(kGuard), 0);
    // The answer 0 is the same with or without a lock; the absent file shows that none was taken.
    EXPECT_NE(stat((shared + "/morva-" + std::to_string(geteuid()) + "/" + kGuardFile).c_str(), &info), 0);
    unsetenv("TMPDIR");
}

}  // namespace
