#pragma once

// What one run of the player road is told to meet: the testbed's fakes are
// scripted from it, and the runner reads its limits from it. Filled from
// the command line of testbed_service (parseRoadScript).

#include <set>
#include <string>
#include <vector>

namespace testbed {

// The transport the testbed makes the player's session choose: the global
// cloud configuration asks for it and the relay proxy offers what it needs.
enum class RoadTransport {
    kTcp,     // plain TCP (protocol type 1)
    kBsx,     // one BSX connection over UDP (protocol type 2)
    kStream,  // the multi-channel stream, a TCP master and a BSX channel (protocol type 4)
};

// The most UDP loss a road takes, percent.
constexpr double kMaxRoadLossPercent = 50;

// What a road asks of the game window by default: of the frames the client
// decoded, at least this share shown (percent) of the share this machine's
// display can paint at the time (machine_paint.h; all of them on a machine
// that paints the whole stream). The yardstick paints alone, after the play;
// during it the window shares the machine with the stream's encoder (the
// testbed's game server) and decoder: it showed 0.9 of the yardstick's share
// on a quiet machine and 0.6 beside twelve busy loops on eight cores. The
// scripts and the main job keep it; a test on a slow build may ask for less
// (--min-shown).
constexpr int kDefaultMinShownPercent = 60;

// "tcp", "bsx", "stream".
const char* roadTransportName(RoadTransport transport);

struct RoadScript {
    // Seconds of play before the runner closes the game window.
    int playSeconds = 10;
    // The whole road may take this long before the runner ends the player.
    int timeoutSeconds = 0;  // 0: 150 s plus the seconds of play
    // The region-support answer says the player's region is not served.
    bool regionRefused = false;
    // The first schedule request is refused with this service code (0: none).
    int scheduleError = 0;
    // Queue answers before the allocation.
    int queueRounds = 1;
    // The game server resets the game connection once, this many seconds
    // after the stream began (0: never).
    int dropAfterSeconds = 0;
    // The runner stops the player (SIGSTOP) for this many seconds, one
    // second after its first frame, as a machine that starves it would
    // (0: never). The game then stands still for the user.
    int freezePlayerSeconds = 0;
    // The session's transport, and the share of datagrams (percent) dropped
    // in each direction between the player and the relay proxy on its UDP
    // path (BSX only; TCP has no UDP path).
    RoadTransport transport = RoadTransport::kTcp;
    double udpLossPercent = 0;
    // The road fails when the game window showed less than this share of
    // the frames the client decoded, percent, times the share of the
    // stream's rate this machine's display painted after the play (at most
    // 1).
    int minShownPercent = kDefaultMinShownPercent;
    // Services that hold every request unanswered: "server-time",
    // "region-support", "cloud-config", "client-address", "region-list",
    // "schedule", "speed-test".
    std::set<std::string> stalls;
    // Fixed ports of the speed-test server and the relay proxy's probe; 0
    // takes a free one (the region list and NETRELAY_ABILITY_PORT name it).
    int speedTestPort = 20007;
    int probePort = 20008;
    // The player program; empty: the mvgame of this build.
    std::string playerPath;
    // The road begins at the real launcher (launcher_road.h) instead of the
    // stand-in.
    bool launcher = false;
    // That launcher's program; empty: the MORVA of this build's run layout.
    std::string launcherPath;
    // The launcher road writes what its window showed at each page step
    // there (PPM files); empty: nowhere.
    std::string screenshotFolder;
    // Test runs only: the session key, launch token and one-time code of
    // the run are written here (mode 0600), so a test can look for them in
    // what the run printed. Never set by the scripts.
    std::string secretsFile;
};

// The stall names above.
const std::vector<std::string>& roadStallNames();

// Reads the flags (argv[1..]); false with the reason in `why`.
bool parseRoadScript(int argc, char** argv, RoadScript& script, std::string& why);

// One line per flag, for --help.
std::string roadUsage();

}  // namespace testbed
