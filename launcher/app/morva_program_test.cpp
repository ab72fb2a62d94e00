// The MORVA program as a user meets it, under a private Xvfb: one launcher
// per user, a second launch bringing the first's window to the front, and
// a crash reported by the crash report tool.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/common/mv_app_singleton.h"
#include "platform/display/xvfb_server.h"
#include "platform/testing/temp_tree.h"
#include "tests/support/child_process.h"

namespace {

using morva::platform::testing::TempTree;

constexpr int kWaitMs = 60000;

// One user's launcher environment: config home, runtime folder, temp
// folder, the display.
class MorvaProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb().running()) GTEST_SKIP() << "no Xvfb";
        m_home.mkdir("config");
        m_home.mkdir("runtime");
        m_home.mkdir("tmp");
        chmod(m_home.path("runtime").c_str(), 0700);
        m_env = {{"XDG_CONFIG_HOME", m_home.path("config")},
                 {"XDG_RUNTIME_DIR", m_home.path("runtime")},
                 {"TMPDIR", m_home.path("tmp")},
                 {"DISPLAY", xvfb().display()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"LSAN_OPTIONS", "suppressions=" LAUNCHER_LSAN_SUPPRESSIONS}};
    }

    static morva::platform::testing::XvfbServer& xvfb() {
        static morva::platform::testing::XvfbServer* server = new morva::platform::testing::XvfbServer;
        return *server;
    }

    std::vector<std::string> filesIn(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    TempTree m_home;
    std::map<std::string, std::string> m_env;
};

// A running launcher whose standard output is read line by line.
class RunningMorva {
public:
    RunningMorva(std::map<std::string, std::string> env, const std::vector<std::string>& args = {}) {
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (env.count(entry.substr(0, entry.find('='))) == 0) envText.push_back(entry);
        }
        for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> argText{MORVA_PROGRAM};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argText) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, MORVA_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        m_out = out[0];
    }
    ~RunningMorva() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }

    // The next line that begins with `prefix`, waiting for it; "" when the
    // program ended or the wait ran out first.
    std::string lineStartingWith(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            size_t end;
            while ((end = m_buffer.find('\n')) != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[1024];
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return std::string();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits for the end; the wait status.
    int wait() {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) m_reaped = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_buffer;
};

TEST_F(MorvaProgramTest, SecondLaunchBringsTheFirstWindowToTheFront) {
    for (const char* state : {"minimized", "hidden"}) {
        auto env = m_env;
        env["MVCORE_TEST_WINDOW"] = state;
        RunningMorva first(env, {"/specialvers=gvhold"});
        const std::string shown = first.lineStartingWith("window shown");
        ASSERT_FALSE(shown.empty()) << state;
        // The program's folder is the current one, wherever it was started.
        EXPECT_EQ(shown, std::string("window shown cwd=") + MORVA_FOLDER) << state;
        test_support::ChildResult second = test_support::runChild(MORVA_PROGRAM, {}, m_env);
        EXPECT_TRUE(second.exited && second.exitCode == 0) << state;
        EXPECT_EQ(first.lineStartingWith("activated"), "activated visible=1 minimized=0") << state;
    }
}

TEST_F(MorvaProgramTest, SecondLaunchBeforeTheFirstHasAWindowSendsNothing) {
    // This test holds the guard like a launcher still booting.
    setenv("XDG_RUNTIME_DIR", m_env["XDG_RUNTIME_DIR"].c_str(), 1);
    MORVA::Common::MVAppSingleton guard;
    ASSERT_TRUE(guard.isValid());
    test_support::ChildResult second = test_support::runChild(MORVA_PROGRAM, {"/specialvers=tessa"}, m_env);
    EXPECT_TRUE(second.exited && second.exitCode == 0);
    EXPECT_EQ(second.output, "");
    // It ended before any folder of its own was made.
    EXPECT_TRUE(filesIn(m_env["XDG_CONFIG_HOME"]).empty());
    unsetenv("XDG_RUNTIME_DIR");
}

// The running launcher's window cannot be reached when the message folder
// is refused (here a file where the folder should be): the second launch
// still exits with 0 and says why in the launcher's log.
TEST_F(MorvaProgramTest, SecondLaunchThatCannotReachTheFirstSaysWhyInTheLog) {
    setenv("XDG_RUNTIME_DIR", m_env["XDG_RUNTIME_DIR"].c_str(), 1);
    MORVA::Common::MVAppSingleton guard;
    ASSERT_TRUE(guard.isValid());
    const std::string folder = m_env["XDG_RUNTIME_DIR"] + "/morva-copydata-" + std::to_string(geteuid());
    std::ofstream(folder) << "";
    test_support::ChildResult second = test_support::runChild(MORVA_PROGRAM, {}, m_env);
    EXPECT_TRUE(second.exited && second.exitCode == 0);
    const std::string logs = m_env["XDG_CONFIG_HOME"] + "/Norvane/MORVA/logs";
    std::string logged;
    for (const std::string& name : filesIn(logs)) {
        std::ifstream in(logs + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        logged += text.str();
    }
    const std::string line =
        "A second launch cannot bring the running launcher to the front: the message folder " + folder +
        " is not a folder";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find(line, logged.find(line) + 1), std::string::npos) << "logged more than once";
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(MorvaProgramTest, CrashIsReportedByTheToolAndNotRestarted) {
    auto env = m_env;
    env["MVCORE_TEST_WINDOW"] = "crash";
    RunningMorva crashing(env);
    ASSERT_FALSE(crashing.lineStartingWith("window shown").empty());
    const int status = crashing.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV) << "the tool took the crash over";
    const std::string reports = m_env["TMPDIR"] + "/Norvane";
    std::string report;
    // The report's text, not the log-file list beside it ("<report>FMD5.txt").
    auto endsWith = [](const std::string& name, const std::string& end) {
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    for (const std::string& name : filesIn(reports))
        if (endsWith(name, ".txt") && !endsWith(name, "FMD5.txt")) report = name;
    ASSERT_FALSE(report.empty());
    std::ifstream in(reports + "/" + report);
    std::stringstream text;
    text << in.rdbuf();
    // The report names the launcher, the access violation and the
    // launcher's own frames on the crashing stack.
    EXPECT_NE(text.str().find("\nMORVA "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Type: EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
    EXPECT_NE(text.str().find("\nMORVA + "), std::string::npos);
    // Beside it the list of the launcher's log files with their MD5 sums:
    // "[<time>] [<32 hex digits>] [<size>]\t<path>".
    const std::string list = reports + "/" + report.substr(0, report.size() - 4) + "FMD5.txt";
    std::ifstream listed(list);
    std::stringstream listText;
    listText << listed.rdbuf();
    const std::string logs = m_env["XDG_CONFIG_HOME"] + "/Norvane/MORVA/logs";
    EXPECT_NE(listText.str().find("\r\n" + logs + "\r\n"), std::string::npos) << list << ":\n"
                                                                              << listText.str();
    EXPECT_TRUE(std::regex_search(listText.str(),
                                  std::regex(R"(\] \[[0-9A-F]{32}\] \[[1-9][0-9]*\]\t)" + logs + "/")))
        << listText.str();
    // Not started again: the guard is free once the tool has ended.
    setenv("XDG_RUNTIME_DIR", m_env["XDG_RUNTIME_DIR"].c_str(), 1);
    EXPECT_TRUE(MORVA::Common::MVAppSingleton().isValid());
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
