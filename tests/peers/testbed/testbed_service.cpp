// The whole player road on one machine: every service the player meets,
// on loopback, the launcher's part (sign-in, hand-off, start), the player
// itself, and a runner that reports each state as the player records it.
// See road_runner.h for what it prints and road_script.h for the flags.

#include "tests/peers/testbed/launcher_road.h"
#include "tests/peers/testbed/road_runner.h"
#include "tests/peers/testbed/road_script.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(testbed::roadUsage().c_str(), stdout);
            return 0;
        }
    }
    testbed::RoadScript script;
    std::string why;
    if (!testbed::parseRoadScript(argc, argv, script, why)) {
        std::fprintf(stderr, "testbed_service: %s\n%s", why.c_str(), testbed::roadUsage().c_str());
        return 2;
    }
    // A peer that goes away mid-answer must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    return script.launcher ? testbed::runLauncherRoad(script, stdout) : testbed::runRoad(script, stdout);
}
