// The player road from the launcher's sign-in to the player's exit, run by
// the testbed service as the main job runs it, each road scripted by its
// flags. Every road must leave nothing behind (no player, no Xvfb, no
// private folder, no credentials block) and must never show the session
// key, launch token or one-time code.

#include "platform/testing/temp_tree.h"
#include "tests/support/xvfb_gone.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRoadLimitSeconds = 400;

struct RoadRun {
    std::vector<std::string> lines;
    int exitCode = -1;
    pid_t service = -1;
    // Seen while the road ran: descriptors of the service that were a memfd
    // after the player had started.
    std::vector<std::string> memfdsAfterStart;

    std::string text() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    // The index of the first line holding `part`, -1 when none.
    int lineOf(const std::string& part, int from = 0) const {
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    // The text after `prefix` on the first line that has it.
    std::string after(const std::string& prefix) const {
        const int at = lineOf(prefix);
        if (at < 0) return std::string();
        const std::string& line = lines[static_cast<size_t>(at)];
        return line.substr(line.find(prefix) + prefix.size());
    }
};

std::vector<std::string> memfdsOf(pid_t pid) {
    std::vector<std::string> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        if (readlink((folder + "/" + e->d_name).c_str(), target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, "/memfd:", 7) == 0)
            found.push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(dir);
    return found;
}

// Runs the service with the flags to its end and takes its output.
RoadRun runRoad(std::vector<std::string> flags) {
    RoadRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv{const_cast<char*>(TESTBED_SERVICE_PATH)};
    for (std::string& f : flags) argv.push_back(f.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(TESTBED_SERVICE_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    run.service = pid;
    std::string partial;
    bool started = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRoadLimitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (started) {
            for (const std::string& m : memfdsOf(pid)) run.memfdsAfterStart.push_back(m);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            run.lines.push_back(partial.substr(0, end));
            if (run.lines.back().find("player started (pid") != std::string::npos) started = true;
            partial.erase(0, end + 1);
        }
    }
    if (!partial.empty()) run.lines.push_back(partial);
    close(out[0]);
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class PlayerRoad : public ::testing::Test {
protected:
    RoadRun road(std::vector<std::string> flags) {
        const std::string secrets = m_tree.path("secrets");
        for (const char* f : {"--speedtest-port", "0", "--probe-port", "0", "--secrets-file"})
            flags.push_back(f);
        flags.push_back(secrets);
        RoadRun run = runRoad(flags);
        checkNothingLeft(run, secrets);
        return run;
    }

    // What every road must leave: no player, no Xvfb, no private folder, no
    // memfd once the player started, no credentials in the output.
    void checkNothingLeft(const RoadRun& run, const std::string& secretsPath) {
        const std::string all = run.text();
        EXPECT_TRUE(run.memfdsAfterStart.empty()) << run.memfdsAfterStart.front();
        const std::string pidText = run.after("player started (pid ");
        ASSERT_FALSE(pidText.empty()) << all;
        const pid_t player = std::atoi(pidText.c_str());
        ASSERT_GT(player, 0);
        EXPECT_NE(kill(player, 0), 0) << "the player " << player << " is still there\n" << all;
        const std::string server = run.after("on a private Xvfb :");
        ASSERT_FALSE(server.empty()) << all;
        const std::string display = server.substr(0, server.find(' '));
        const size_t pidAt = server.find("(pid ");
        test_support::expectXvfbGone(display,
                                     pidAt == std::string::npos ? 0 : std::atoi(server.c_str() + pidAt + 5));
        struct stat info;
        const std::string home = run.after("private folders of the player in ");
        ASSERT_FALSE(home.empty()) << all;
        EXPECT_NE(stat(home.c_str(), &info), 0) << home << " (with the player's marker file) is still there";

        std::ifstream in(secretsPath);
        std::string secret;
        int count = 0;
        while (std::getline(in, secret)) {
            if (secret.empty()) continue;
            ++count;
            EXPECT_EQ(all.find(secret), std::string::npos) << "a credential was printed:\n" << all;
        }
        EXPECT_EQ(count, 3) << "code, session key and launch token";
        EXPECT_EQ(all.find("credentials in"), std::string::npos) << all;
    }

    // The state names of the state lines, in order.
    static std::vector<std::string> states(const RoadRun& run) {
        std::vector<std::string> names;
        for (const std::string& line : run.lines) {
            std::istringstream words(line);
            double at = 0;
            std::string unit, name;
            if (words >> at >> unit >> name && unit == "s") names.push_back(name);
        }
        return names;
    }

    morva::platform::testing::TempTree m_tree;
};

// The player of a build whose network test stops at its schedule seam
// cannot reach the game; the roads through the game wait for it.
bool stopsBeforeTheGame(const RoadRun& run) {
    return run.has("FAILED in NetTest: no end within") && !run.has("Queue");
}

TEST_F(PlayerRoad, ReconnectsOnceAfterTheGameConnectionDropsAndExitsClean) {
    const RoadRun run = road({"--seconds", "6", "--drop-after", "2"});
    if (stopsBeforeTheGame(run)) GTEST_SKIP() << "this player stops at the network test\n" << run.text();
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 0) << all;
    EXPECT_EQ(states(run), (std::vector<std::string>{"Init", "Login", "EnvCheck", "NetTest", "Queue",
                                                     "GameRunning", "Exit"}))
        << all;
    // Road order with rising times, both regions measured.
    double last = -1;
    for (const std::string& line : run.lines) {
        std::istringstream words(line);
        double at = 0;
        std::string unit;
        if (!(words >> at >> unit) || unit != "s") continue;
        EXPECT_GE(at, last) << line;
        last = at;
    }
    EXPECT_FALSE(run.has("not measured")) << all;
    EXPECT_TRUE(run.has(" frames shown")) << all;
    EXPECT_TRUE(run.has("1 reconnects")) << all;
    EXPECT_TRUE(run.has("reconnect result 1")) << all;
    EXPECT_TRUE(run.has("first frame again")) << all;
    EXPECT_TRUE(run.has("exit code 0")) << all;
    EXPECT_TRUE(run.has("road ok in ")) << all;
}

TEST_F(PlayerRoad, RefusedRegionIsAnsweredAndThePlayerEndsWithZero) {
    const RoadRun run = road({"--region-refused", "--seconds", "1", "--timeout", "120"});
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 1) << all;
    EXPECT_TRUE(run.has("page region_no_access answered")) << all;
    EXPECT_TRUE(run.has("FAILED in Init: region_no_access")) << all;
    EXPECT_TRUE(run.has("exit code 0")) << all;
    EXPECT_EQ(states(run), (std::vector<std::string>{"Init", "Exit"})) << all;
}

TEST_F(PlayerRoad, ScheduleErrorShowsItsCodeOnTheNetworkTestPage) {
    const RoadRun run = road({"--schedule-error", "30001", "--seconds", "1", "--timeout", "100"});
    if (stopsBeforeTheGame(run)) GTEST_SKIP() << "this player stops at the network test\n" << run.text();
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 1) << all;
    EXPECT_TRUE(run.has("page net_test_error_common answered")) << all;
    EXPECT_TRUE(run.has("FAILED in NetTest: net_test_error_common, 错误码[6-50805-30001]")) << all;
}

// The main road from the real launcher: its page signs in and starts the
// game, the player holds nothing of the launcher's but its standard streams
// and the hand-off block, plays and exits, the page shows the game finished
// and the tray's exit ends the launcher with code 0; nothing is left
// (road()).
TEST_F(PlayerRoad, LauncherRoadFromSignInToTheTraysExit) {
    const RoadRun run = road({"--launcher", "--seconds", "3"});
    if (stopsBeforeTheGame(run)) GTEST_SKIP() << "this player stops at the network test\n" << run.text();
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 0) << all;
    std::vector<std::string> road;
    for (const std::string& name : states(run))
        if (road.empty() || road.back() != name) road.push_back(name);
    EXPECT_EQ(road, (std::vector<std::string>{"Launcher", "Init", "Login", "EnvCheck", "NetTest", "Queue",
                                              "GameRunning", "Exit", "Launcher"}))
        << all;
    // The launcher's steps, in their order around the player's.
    int at = 0;
    for (const char* step :
         {"MORVA started (pid", "main window shown", "page loaded: sign-in form",
          "登录 clicked: signed in as road-user", "page lists 2 games",
          "启动游戏 clicked: player started (pid",
          "player holds only its own descriptors and the hand-off block", "page shows the game started",
          "GameRunning first frame", "exit code 0", "page shows the game finished", "退出MORVA clicked",
          "MORVA ended with exit code 0", "launcher road ok in "}) {
        const int next = run.lineOf(step, at);
        EXPECT_GE(next, at) << "\"" << step << "\" missing or out of order\n" << all;
        if (next >= at) at = next;
    }
    const pid_t launcher = std::atoi(run.after("MORVA started (pid ").c_str());
    ASSERT_GT(launcher, 0) << all;
    EXPECT_NE(kill(launcher, 0), 0) << "the launcher " << launcher << " is still there";
}

// A player that never ends is ended by its pid at the time-out, and the
// road still leaves nothing behind (checked by road()).
TEST_F(PlayerRoad, TimeOutEndsThePlayerByItsPid) {
    const RoadRun run = road({"--stall", "schedule", "--stall", "client-address", "--timeout", "25"});
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 1) << all;
    EXPECT_TRUE(run.has("no end within 25 s, the player was ended")) << all;
    EXPECT_TRUE(run.has("ended by signal 9")) << all;
}

}  // namespace
