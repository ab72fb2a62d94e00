// The whole player road on one machine: every service the player meets,
// on loopback, the launcher's part (sign-in, hand-off, start), the player
// itself, and a runner that reports each state as the player records it.
// See road_runner.h for what it prints and road_script.h for the flags;
// --crash-road runs the crash road instead (crash_road.h).

#include "tests/peers/testbed/crash_road.h"
#include "tests/peers/testbed/launcher_road.h"
#include "tests/peers/testbed/road_runner.h"
#include "tests/peers/testbed/road_script.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // --crash-road chooses the road; the other flags script either.
    bool crashRoad = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(testbed::roadUsage().c_str(), stdout);
            std::fputs(testbed::crashRoadUsage(), stdout);
            return 0;
        }
        if (i > 0 && std::strcmp(argv[i], "--crash-road") == 0) {
            crashRoad = true;
            continue;
        }
        args.push_back(argv[i]);
    }
    testbed::RoadScript script;
    std::string why;
    if (!testbed::parseRoadScript(static_cast<int>(args.size()), args.data(), script, why)) {
        std::fprintf(stderr, "testbed_service: %s\n%s%s", why.c_str(), testbed::roadUsage().c_str(),
                     testbed::crashRoadUsage());
        return 2;
    }
    // A peer that goes away mid-answer must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    if (crashRoad) return testbed::runCrashRoad(script, stdout);
    return script.launcher ? testbed::runLauncherRoad(script, stdout) : testbed::runRoad(script, stdout);
}
