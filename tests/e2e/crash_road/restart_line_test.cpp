// The restart command line the player's crash client carries for the crash
// report tool: split back by the tool's own splitter, it must give the
// player's arguments without the launch data, every other argument intact.

#include "player/crash/crash_road_fault.h"

#include "crashpost/base/command_line_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

std::vector<std::string> throughTheTool(const Args& arguments) {
    std::vector<std::string> tokens;
    crashpost::splitCommandLine(crash_road_restart_command_line(arguments), tokens);
    return tokens;
}

TEST(CrashRoadRestartLine, DropsTheLaunchDataInEveryFormAndKeepsTheGame) {
    struct Case {
        const char* what;
        Args arguments;
        Args restarted;
    };
    const Case cases[] = {
        {"the launcher's own form",
         {"-i", "500001", "-n", "MORVA test pattern", "-s", "7"},
         {"-i", "500001", "-n", "MORVA test pattern"}},
        {"long names, attached values",
         {"--id=9", "--sd=7", "--name", "g", "--mbsig=abc", "-z", "zone-1"},
         {"--id=9", "--name", "g", "-z", "zone-1"}},
        {"short names with the value attached",
         {"-s7", "-mabc", "-i", "1", "-n", "g"},
         {"-i", "1", "-n", "g"}},
        {"separate values, whatever they look like",
         {"--sd", "-i", "--mbsig", "sig", "-i", "2", "-n", "g"},
         {"-i", "2", "-n", "g"}},
        {"the launch data last, its value missing", {"-i", "3", "-n", "g", "-s"}, {"-i", "3", "-n", "g"}},
        // Blanks, tabs and UTF-8 in a name stay one argument.
        {"a name the splitter must not cut",
         {"-n", " 原神\t2  ", "-i", "4"},
         {"-n", " 原神\t2  ", "-i", "4"}},
        // A value the line cannot carry ends it: nothing after it is
        // shifted into the wrong option.
        {"a double quote in a value", {"-i", "5", "-n", "say \"hi\"", "-z", "z"}, {"-i", "5", "-n"}},
        {"an empty value", {"-i", "", "-n", "g"}, {"-i"}},
        {"no arguments", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(throughTheTool(c.arguments), c.restarted) << c.what;
}

}  // namespace
