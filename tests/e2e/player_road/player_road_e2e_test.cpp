// The player road from the launcher's sign-in to the player's exit, run by
// the testbed service as the main job runs it, each road scripted by its
// flags. Every road must leave nothing behind (no player, no Xvfb, no
// private folder, no credentials block) and must never show the session
// key, launch token or one-time code.

#include "tests/e2e/player_road/player_road_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using player_road_test::PlayerRoad;
using player_road_test::RoadRun;

class PlayerRoadReconnect : public PlayerRoad {
protected:
    void reconnectsOnce(const std::vector<std::string>& flags);
};

// Over TCP the game server resets its connection; over the stream every
// channel goes at once. Either way the reconnection's session runs plain
// TCP and its video must come back.
TEST_F(PlayerRoadReconnect, ReconnectsOnceAfterTheGameConnectionDropsAndExitsClean) {
    for (const char* transport : {"tcp", "stream"}) {
        SCOPED_TRACE(transport);
        reconnectsOnce({"--seconds", "6", "--drop-after", "2", "--transport", transport});
        if (HasFatalFailure()) return;
    }
}

void PlayerRoadReconnect::reconnectsOnce(const std::vector<std::string>& flags) {
    const RoadRun run = road(flags);
    ASSERT_TRUE(reachedTheGame(run)) << stateReached(run) << "\n" << run.text();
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
    EXPECT_TRUE(run.has("after reconnection 1 tcp (protocol type 1)")) << all;
    EXPECT_TRUE(run.has("exit code 0")) << all;
    EXPECT_TRUE(run.has("road ok in ")) << all;
}

// A player stopped for most of its play shows nearly every frame it
// decodes, and still the user saw a frozen game: the road fails it.
TEST_F(PlayerRoad, AGameFrozenForMostOfThePlayFails) {
    const RoadRun run = road({"--seconds", "8", "--freeze-player", "5", "--queue-rounds", "0"});
    ASSERT_TRUE(reachedTheGame(run)) << stateReached(run) << "\n" << run.text();
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 1) << all;
    EXPECT_TRUE(run.has("player stopped for 5 s")) << all;
    EXPECT_TRUE(run.has("FAILED in GameRunning: the picture stood still ")) << all;
    EXPECT_TRUE(run.has("exit code 0")) << "the player itself ended well\n" << all;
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
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 1) << all;
    EXPECT_TRUE(run.has("page net_test_error_common answered")) << stateReached(run) << "\n" << all;
    EXPECT_TRUE(run.has("FAILED in NetTest: net_test_error_common, 错误码[6-50805-30001]"))
        << stateReached(run) << "\n"
        << all;
}

// The main road from the real launcher: its page signs in and starts the
// game, the player holds nothing of the launcher's but its standard streams
// and the hand-off block, plays and exits, the page shows the game finished,
// its sign-out button signs out, and the tray's exit ends the launcher with
// code 0; no file of the launcher's folders holds the ticket, session key
// or launch token in any form while signed in, after the sign-out or after
// the exit; nothing is left (road()).
TEST_F(PlayerRoad, LauncherRoadFromSignInToTheTraysExit) {
    // 8 s of play: in the sanitizer build the TCP session's first seconds
    // bring the frames the slow start held back in one burst, and a shorter
    // play judges the window by that burst alone (3 s showed 2-4 %, 8 s
    // 40-47 % on two cores).
    const RoadRun run = road({"--launcher", "--seconds", "8"});
    ASSERT_TRUE(reachedTheGame(run)) << stateReached(run) << "\n" << run.text();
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
          "GameRunning first frame", "exit code 0", "page shows the game finished",
          "files of the launcher's folders while signed in", "退出登录 clicked: signed out",
          "files of the launcher's folders after the sign-out", "退出MORVA clicked",
          "MORVA ended with exit code 0", "files of the launcher's folders after MORVA's exit",
          "launcher road ok in "}) {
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
