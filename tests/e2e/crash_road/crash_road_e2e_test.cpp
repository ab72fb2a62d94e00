// The crash road as the main job runs it, under a private Xvfb: the player
// crashes after its first frame, the real crash report tool reports it to
// the fake crash-report service over TLS (a certificate of the road's own
// throw-away authority, which the tool verifies as it does the real
// service's) and starts the player again, and the
// restarted player, without launch data, stops at its login page. The road
// must leave nothing behind, never show a credential, and find none in the
// files the crash left.

#include "platform/testing/temp_tree.h"
#include "tests/support/xvfb_gone.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRoadLimitMs = 500 * 1000;

struct CrashRoadRun {
    test_support::ChildResult child;
    std::vector<std::string> lines;

    bool has(const std::string& part) const { return child.output.find(part) != std::string::npos; }
    // The first line of a step ("  12.3 s  CMD4   ..."), "" when none.
    std::string step(const std::string& name) const {
        for (const std::string& line : lines) {
            std::istringstream words(line);
            double at = 0;
            std::string unit, word;
            if (words >> at >> unit >> word && unit == "s" && word == name) return line;
        }
        return std::string();
    }
    // The index of the first line holding `part`, -1 when none.
    int lineOf(const std::string& part) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    // The number after `prefix` on the first line that has it, -1 when none.
    long numberAfter(const std::string& prefix) const {
        const size_t at = child.output.find(prefix);
        return at == std::string::npos ? -1 : std::atol(child.output.c_str() + at + prefix.size());
    }
    std::string textAfter(const std::string& prefix) const {
        const size_t at = child.output.find(prefix);
        if (at == std::string::npos) return std::string();
        const size_t end = child.output.find('\n', at);
        return child.output.substr(at + prefix.size(), end - at - prefix.size());
    }
};

class CrashRoad : public ::testing::Test {
protected:
    CrashRoadRun crashRoad() {
        CrashRoadRun run;
        run.child = test_support::runChild(TESTBED_SERVICE_PATH,
                                           {"--crash-road", "--speedtest-port", "0", "--probe-port", "0",
                                            "--secrets-file", m_tree.path("secrets")},
                                           {}, kRoadLimitMs);
        std::istringstream text(run.child.output);
        for (std::string line; std::getline(text, line);) run.lines.push_back(line);
        return run;
    }

    // What every crash road must leave, however far it came: none of its
    // processes, no Xvfb, no private folder, no credential in the output.
    void checkNothingLeft(const CrashRoadRun& run) {
        const std::string& all = run.child.output;
        for (const char* started : {"player started (pid ", "the tool started the player again (pid ",
                                    "the crash report tool runs (pid "}) {
            const long pid = run.numberAfter(started);
            if (pid > 0) {
                EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << started << pid << " is still there";
            }
        }
        struct stat info;
        const std::string server = run.textAfter("on a private Xvfb :");
        EXPECT_FALSE(server.empty()) << all;
        if (!server.empty()) {
            const size_t pidAt = server.find("(pid ");
            test_support::expectXvfbGone(
                server.substr(0, server.find(' ')),
                pidAt == std::string::npos ? 0 : std::atoi(server.c_str() + pidAt + 5));
        }
        const std::string home = run.textAfter("private folders of the player in ");
        if (!home.empty()) {
            EXPECT_NE(stat(home.c_str(), &info), 0) << home << " is still there";
        }

        std::ifstream in(m_tree.path("secrets"));
        for (std::string secret; std::getline(in, secret);) {
            if (!secret.empty()) {
                EXPECT_EQ(all.find(secret), std::string::npos) << "a credential was printed:\n" << all;
            }
        }
    }

    morva::platform::testing::TempTree m_tree;
};

TEST_F(CrashRoad, CrashAfterTheFirstFrameIsReportedAndThePlayerRestartsWithoutLaunchData) {
    const CrashRoadRun run = crashRoad();
    const std::string& all = run.child.output;
    ASSERT_TRUE(run.child.started);
    ASSERT_TRUE(run.child.exited) << all;
    checkNothingLeft(run);
    // A failed road says where; the details below would only repeat it.
    ASSERT_EQ(run.child.exitCode, 0) << all;
    EXPECT_TRUE(run.has("crash road ok in ")) << all;
    for (const char* started : {"player started (pid ", "the tool started the player again (pid ",
                                "the crash report tool runs (pid ", "private folders of the player in "})
        EXPECT_TRUE(run.has(started)) << started << "\n" << all;

    // The steps in the order the road must take them.
    const int frame = run.lineOf("first frame shown");
    const int crashed = run.lineOf("the player ended with");
    const int cmd4 = run.lineOf("CMD4");
    const int restarted = run.lineOf("the tool started the player again");
    const int page = run.lineOf("the restarted player shows page");
    const int exited = run.lineOf("the restarted player ended with");
    EXPECT_TRUE(frame >= 0 && frame < crashed && crashed < restarted && cmd4 < restarted &&
                restarted < page && page < exited)
        << all;
    EXPECT_NE(run.step("GameRunning").find("first frame shown"), std::string::npos) << all;
    EXPECT_TRUE(run.has("the player ended with exit status 139 (128 + SIGSEGV)")) << all;
    EXPECT_TRUE(run.has("crash-report service https://127.0.0.1:")) << all;
    EXPECT_NE(run.step("CMD3").find("over https, "), std::string::npos) << all;
    EXPECT_NE(run.step("CMD3").find("fields in byte order, AppName morvagamelink, MID uid:"),
              std::string::npos)
        << all;
    EXPECT_NE(run.step("CMD3").find("|gid:500001"), std::string::npos) << all;
    EXPECT_NE(run.step("CMD4").find("mid dump read back: signal 11 at 0x10, process "), std::string::npos)
        << all;
    EXPECT_EQ(run.numberAfter("mid dump read back: signal 11 at 0x10, process "),
              run.numberAfter("player started (pid "))
        << all;
    // The details list the player's log files with their MD5 sums.
    EXPECT_TRUE(run.has("log-file list: the player's log folder, ")) << all;
    EXPECT_GT(run.numberAfter("log-file list: the player's log folder, "), 0) << all;
    // Every file of the player's and the tool's folders was read while the
    // tool waited for the answer to the details, and again after it ended:
    // the crash left no credential behind.
    EXPECT_TRUE(run.has("files of the player's and the tool's folders while the crash report tool runs"))
        << all;
    EXPECT_TRUE(run.has("files of the player's and the tool's folders after the crash report tool ended"))
        << all;
    // The hand-off is timed from the fault (a figure, not judged here).
    EXPECT_GE(run.numberAfter("fault to hand-off "), 0) << all;
    EXPECT_NE(run.step("Login").find("code 错误码[6-50209-2]"), std::string::npos) << all;
    EXPECT_TRUE(run.has("page answered: closed by the window manager")) << all;
    EXPECT_TRUE(run.has("the restarted player ended with exit status 0")) << all;
    EXPECT_TRUE(run.has("the crash report tool ended with exit status 0")) << all;

    // The restart: the player program again, its game kept, no launch data.
    const std::string restart = run.textAfter("the tool started the player again (pid ");
    EXPECT_NE(restart.find("arguments: -i 500001 -n \"MORVA test pattern\""), std::string::npos) << all;
    for (const char* launchData : {" -s", " --sd", " -m", " --mbsig"})
        EXPECT_EQ(restart.find(launchData), std::string::npos) << launchData << " in: " << restart;
}

}  // namespace
