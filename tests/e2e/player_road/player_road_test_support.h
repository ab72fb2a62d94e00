#pragma once

// The player road as its end-to-end tests run it: testbed_service started
// with a road's flags, its output taken line by line, and the checks every
// road must pass whatever it scripted: no player, no Xvfb, no private
// folder, no memfd once the player started, no credentials in the output.

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace player_road_test {

// A road's longest run before the service is killed.
constexpr int kRoadLimitSeconds = 400;

struct RoadRun {
    std::vector<std::string> lines;
    int exitCode = -1;
    pid_t service = -1;
    // Seen while the road ran: descriptors of the service that were a memfd
    // after the player had started.
    std::vector<std::string> memfdsAfterStart;

    std::string text() const;
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    // The index of the first line holding `part`, -1 when none.
    int lineOf(const std::string& part, int from = 0) const;
    // The text after `prefix` on the first line that has it.
    std::string after(const std::string& prefix) const;
};

// Runs the service (at servicePath) with the flags to its end and takes its
// output.
RoadRun runRoad(const char* servicePath, std::vector<std::string> flags);

class PlayerRoad : public ::testing::Test {
protected:
    // Skips, saying so, on a machine without what every road needs (the
    // Xvfb program: each road runs on a private one).
    void SetUp() override;
    // The road with free ports and a secrets file, checked by
    // checkNothingLeft.
    RoadRun road(std::vector<std::string> flags);
    void checkNothingLeft(const RoadRun& run, const std::string& secretsPath);
    // The state names of the state lines, in order.
    static std::vector<std::string> states(const RoadRun& run);
    // Where the road stopped, for a failure's message: "the road stopped in
    // <last state>: <its FAILED line>", or "the road went through".
    static std::string stateReached(const RoadRun& run);
    // The road entered GameRunning.
    static bool reachedTheGame(const RoadRun& run);

    morva::platform::testing::TempTree m_tree;
};

}  // namespace player_road_test
