/*
 * Runs the testbed service as a child process, collects its output as lines and judges the road
 * from that text and from what is left on the machine. road() adds the shared flags, hands over to
 * runRoad(), then passes the finished run to checkNothingLeft() before the test sees it. The pids,
 * display and folder that are checked all come out of printed lines, so the service's wording is
 * part of the contract. The tests read states and failures from the same lines afterwards.
 */
#include "tests/e2e/player_road/player_road_test_support.h"

#include "tests/support/xvfb_gone.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Compiled into each road test, which names the service it runs.
#ifndef TESTBED_SERVICE_PATH
#error "TESTBED_SERVICE_PATH names the testbed_service program"
#endif

namespace player_road_test {

std::string RoadRun::text() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// The search includes line `from` itself, so a caller that passes its last match back in accepts
// two parts on one line.
int RoadRun::lineOf(const std::string& part, int from) const {
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Empty both when no line has the prefix and when the prefix ends its line. With "player started
// (pid 4711)" the prefix "player started (pid " gives "4711)", from which atoi takes 4711.
std::string RoadRun::after(const std::string& prefix) const {
    const int at = lineOf(prefix);
    if (at < 0) return std::string();
    const std::string& line = lines[static_cast<size_t>(at)];
    return line.substr(line.find(prefix) + prefix.size());
}

namespace {

std::vector<std::string> memfdsOf(pid_t pid) {
    std::vector<std::string> found;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        // readlink adds no terminator; the zeroed array and the byte held back supply it.
        if (readlink((folder + "/" + e->d_name).c_str(), target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, "/memfd:", 7) == 0)
            found.push_back(std::string(e->d_name) + " -> " + target);
    }
    closedir(dir);
    return found;
}

}  // namespace

RoadRun runRoad(const char* servicePath, std::vector<std::string> flags) {
    RoadRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv{const_cast<char*>(servicePath)};
    // These pointers go into the strings of `flags`, which must not change before the exec.
    for (std::string& f : flags) argv.push_back(f.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 lose the close-on-exec flag, so the service keeps only
        // descriptors 1 and 2 of the pipe.
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(servicePath, argv.data());
        _exit(127);
    }
    // While this process held a write end, read() could never report the end of the output.
    close(out[1]);
    run.service = pid;
    std::string partial;
    bool started = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRoadLimitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The wait is cut to 200 ms so that a silent service still has its descriptors looked at
        // and the deadline tested.
        const int ready = poll(&p, 1, 200);
        if (started) {
            // Looked at on every turn after the start line was read, so one lasting memfd is
            // listed many times.
            for (const std::string& m : memfdsOf(pid)) run.memfdsAfterStart.push_back(m);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        partial.append(buffer, static_cast<size_t>(n));
        // One read may bring several lines or part of one; what follows the last newline waits in
        // `partial`.
        for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            run.lines.push_back(partial.substr(0, end));
            if (run.lines.back().find("player started (pid") != std::string::npos) started = true;
            partial.erase(0, end + 1);
        }
    }
    if (!partial.empty()) run.lines.push_back(partial);
    close(out[0]);
    // A service killed here ends by signal, which makes exitCode -1, a value no normal exit gives.
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void PlayerRoad::SetUp() {
    // As execvp looks for it.
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((folder + "/Xvfb").c_str(), X_OK) == 0) return;
    GTEST_SKIP() << "this machine has no Xvfb program (package xvfb): every road runs on a private Xvfb";
}

RoadRun PlayerRoad::road(std::vector<std::string> flags) {
    const std::string secrets = m_tree.path("secrets");
    // "--secrets-file" has to stay last, as the path pushed after the loop is its value.
    for (const char* f : {"--speedtest-port", "0", "--probe-port", "0", "--min-shown", ROAD_MIN_SHOWN,
                          "--secrets-file"})
        flags.push_back(f);
    flags.push_back(secrets);
    RoadRun run = runRoad(TESTBED_SERVICE_PATH, flags);
    checkNothingLeft(run, secrets);
    return run;
}

void PlayerRoad::checkNothingLeft(const RoadRun& run, const std::string& secretsPath) {
    const std::string all = run.text();
    // The message is evaluated only on failure, when the list has a first element.
    EXPECT_TRUE(run.memfdsAfterStart.empty()) << run.memfdsAfterStart.front();
    const std::string pidText = run.after("player started (pid ");
    // A failed ASSERT leaves only this method: the later checks are skipped, yet road() still
    // returns the run to its test.
    ASSERT_FALSE(pidText.empty()) << all;
    const pid_t player = std::atoi(pidText.c_str());
    ASSERT_GT(player, 0);
    // Signal 0 delivers nothing and only asks whether the pid exists; an unreaped zombie still
    // counts as there.
    EXPECT_NE(kill(player, 0), 0) << "the player " << player << " is still there\n" << all;
    const std::string server = run.after("on a private Xvfb :");
    ASSERT_FALSE(server.empty()) << all;
    // From "99 (pid 321)" the display is "99", and the 5 added below steps over "(pid " to reach
    // 321.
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
    // A missing or short secrets file fails here, so the search above cannot pass for want of
    // anything to look for.
    EXPECT_EQ(count, 3) << "code, session key and launch token";
    EXPECT_EQ(all.find("credentials in"), std::string::npos) << all;
}

std::vector<std::string> PlayerRoad::states(const RoadRun& run) {
    std::vector<std::string> names;
    for (const std::string& line : run.lines) {
        std::istringstream words(line);
        double at = 0;
        std::string unit, name;
        // "1.5 s Queue" yields "Queue"; a line without a leading number and the unit "s" is passed
        // over. Repeated states are kept.
        if (words >> at >> unit >> name && unit == "s") names.push_back(name);
    }
    return names;
}

std::string PlayerRoad::stateReached(const RoadRun& run) {
    const std::vector<std::string> names = states(run);
    std::string failure;
    for (const std::string& line : run.lines)
        if (line.find("FAILED") != std::string::npos) failure = line;
    if (failure.empty() && run.has("road ok in ")) return "the road went through";
    return "the road stopped in " + (names.empty() ? std::string("no state") : names.back()) + ": " +
           (failure.empty() ? "no result line (exit code " + std::to_string(run.exitCode) + ")" : failure);
}

bool PlayerRoad::reachedTheGame(const RoadRun& run) {
    const std::vector<std::string> names = states(run);
    // Searched anywhere in the list, since a finished road has gone on to later states.
    return std::find(names.begin(), names.end(), "GameRunning") != names.end();
}

}  // namespace player_road_test
