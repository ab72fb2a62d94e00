#pragma once

// The player road on one machine, run as a user at the display meets it:
// the testbed's services, the launcher stand-in, the player, and a watcher
// that prints one line per state with its time since the start (Init,
// Login, EnvCheck with each check's outcome, NetTest with each region's
// latency and Mbps and the state's own time beside the tests' time as the
// speed-test server saw them, the queue, GameRunning with the time to the
// first frame, frames shown and lost, the share of the decoded frames the
// window showed, seconds of sound played and reconnects (and, over UDP, the
// datagrams the loss dropped and those the player rebuilt through FEC),
// Exit with the player's exit code), then "road ok in N s" or "FAILED in
// <state>: <page, code>"; a road whose window showed too little, too late
// or too far behind the stream fails in GameRunning.
//
// Every figure comes from what the player records: its log lines, the
// events the analytics collector and the event spool receive, and what the
// testbed's fakes saw of it. Pages are answered as a user would, with the
// window manager's close; after the seconds of play the game window is
// closed the same way and its exit dialog confirmed with a click.
//
// Nothing is left behind: on a time-out the player is ended by its pid and
// collected; the private Xvfb is stopped and the private folders removed.
// Session key, launch token and one-time code never reach the output.
//
// Threads: run() on one thread; it returns the process's exit code.

#include "tests/peers/testbed/player_starter.h"
#include "tests/peers/testbed/road_script.h"

#include <cstdio>

namespace testbed {

// What every road asks of the game window, as a user would judge it: of
// the frames the client decoded, at least the script's share shown
// (RoadScript::minShownPercent); the first frame within this long of the
// player entering GameRunning (the session's opening, the game server's
// start and the first picture); and receive to shown at its 99th
// percentile within this bound (a window that falls seconds behind the
// stream is no game, whatever it shows). Over the play's time
// (play_over_time.h): the picture stands still for at most a quarter of the
// play outside reconnections, video comes back after every reconnection,
// and each session runs the transport the player's own rule gives it.
constexpr int kFirstFrameLimitMs = 20000;
constexpr int kReceiveToShownP99LimitMs = 1000;

// 0 when the road went through, 1 when it failed, 2 when the testbed
// itself could not be set up. Lines go to `out`.
int runRoad(const RoadScript& script, std::FILE* out);
// The same road with the player started by `starter` (the stand-in's
// sign-in and start replaced, its steps printed among the lines).
int runRoad(const RoadScript& script, std::FILE* out, PlayerStarter& starter);

}  // namespace testbed
