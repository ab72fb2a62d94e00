// The player road over a UDP transport with 3 % of the datagrams lost
// between player and relay proxy: the cloud configuration asks for the
// transport (ROAD_TRANSPORT, "bsx" or "stream"), the session must take it,
// the player must rebuild lost datagrams from the proxy's FEC repair
// segments, every frame must reach the player whole and in order, the game
// must end with a normal disconnect and nothing may reconnect. Each
// transport is a test of its own (one build of this file per transport).
//
// 3 %, not the main job's 1 %: most lost datagrams come back by
// retransmission before their group's repair arrives, and at 1 % a 5 s
// play rebuilt 3-10 through FEC, few enough for a run to rebuild none now
// and then; at 3 % it rebuilt 16-39.

#include "tests/e2e/player_road/player_road_test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef ROAD_TRANSPORT
#error "ROAD_TRANSPORT names the transport of the road"
#endif

namespace {

using player_road_test::PlayerRoad;
using player_road_test::RoadRun;

// The number before `suffix` on the line, -1 when the line has none.
int numberBefore(const std::string& line, const std::string& suffix) {
    const size_t at = line.find(suffix);
    if (at == std::string::npos) return -1;
    size_t begin = at;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1]))) --begin;
    if (begin == at) return -1;
    return std::atoi(line.c_str() + begin);
}

TEST_F(PlayerRoad, TheSessionRunsTheAskedTransportUnderLossAndEndsNormally) {
    const std::string transport = ROAD_TRANSPORT;
    // Straight from the network test to the game (no queue round): the
    // road stays well inside two minutes on a busy two-core machine. 10 s
    // of play: a segment lost again on its retransmissions stalls the
    // picture for the backoff series (0.2 + 0.4 + 0.8 s), a share of a 5 s
    // play the still rule would call a frozen game.
    const RoadRun run = road({"--seconds", "10", "--transport", transport, "--loss", "3", "--queue-rounds",
                              "0", "--timeout", "150"});
    ASSERT_TRUE(reachedTheGame(run)) << stateReached(run) << "\n" << run.text();
    const std::string all = run.text();
    EXPECT_EQ(run.exitCode, 0) << all;
    EXPECT_TRUE(run.has("road ok in ")) << all;
    EXPECT_EQ(states(run), (std::vector<std::string>{"Init", "Login", "EnvCheck", "NetTest", "Queue",
                                                     "GameRunning", "Exit"}))
        << all;

    const int at = run.lineOf(" s  GameRunning ");
    ASSERT_GE(at, 0) << all;
    const std::string game = run.lines[static_cast<size_t>(at)];
    const std::string chosen =
        transport == "bsx" ? "transport bsx (protocol type 2)" : "transport stream (protocol type 4)";
    EXPECT_NE(game.find(chosen), std::string::npos) << "the player's own log names the transport\n" << all;
    // Whole: no frame lost on the way or failing to decode (a frame the
    // client drops itself, behind on a busy machine, is no transport's
    // fault: the road judges the window's share itself, --min-shown); in
    // order: every frame from the first to the last recorded by the player
    // exactly once.
    EXPECT_GE(numberBefore(game, " decoded ("), 30) << all;
    for (const char* loss : {"lost before it", "decode errors", "decoder failures", "of another kind"})
        EXPECT_EQ(game.find(loss), std::string::npos) << loss << "\n" << all;
    EXPECT_NE(game.find(" each recorded once"), std::string::npos) << all;
    EXPECT_NE(game.find(" 0 reconnects"), std::string::npos) << all;
    EXPECT_EQ(game.find("reconnect result"), std::string::npos) << all;
    // The player's own close, its one connection ended with code 0.
    EXPECT_NE(game.find(", disconnect 0-0"), std::string::npos) << all;
    EXPECT_EQ(game.find(", disconnect ", game.find(", disconnect 0-0") + 1), std::string::npos)
        << "one connection only\n"
        << all;
    // The loss acted on the UDP path, and the player rebuilt some of what it
    // took through FEC.
    EXPECT_GT(numberBefore(game, " datagrams dropped on the UDP path"), 0) << all;
    EXPECT_GT(numberBefore(game, " datagrams rebuilt through FEC"), 0) << all;
    EXPECT_TRUE(run.has("exit code 0")) << all;
}

}  // namespace
