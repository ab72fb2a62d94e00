#include <gtest/gtest.h>

#include <string>

#include "platform/testing/temp_tree.h"
#include "tests/support/child_process.h"

namespace {

using morva::platform::testing::TempTree;
using test_support::runChild;

// "<gameTags>|<payChannel>" of a program of the given build number, with a
// config home of its own holding `config` as cfvault.config ("" for none).
std::string settingsOf(const char* program, const std::string& config) {
    TempTree home;
    if (!config.empty()) home.write("Norvane/MORVA/cfvault.config", config);
    test_support::ChildResult result = runChild(program, {}, {{"XDG_CONFIG_HOME", home.root()}});
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
    return result.output;
}

TEST(ConfigData, DefaultsFollowTheProgramsBuildNumber) {
    struct Case {
        const char* program;
        const char* config;
        const char* settings;
    } cases[] = {
        {MVBASE_CONFIG_CHILD_BUILD3, "", "win_release|norvane\n"},
        {MVBASE_CONFIG_CHILD_BUILD9999, "", "win_release|windows\n"},
        {MVBASE_CONFIG_CHILD_BUILD7, "", "|windows\n"},
        // Not a JSON object: every default holds.
        {MVBASE_CONFIG_CHILD_BUILD3, "[1,2]", "win_release|norvane\n"},
        // A string in the file wins; anything else, or an empty text, is the default.
        {MVBASE_CONFIG_CHILD_BUILD3, R"({"gameTags":"beta","payChannel":"shop"})", "beta|shop\n"},
        {MVBASE_CONFIG_CHILD_BUILD7, R"({"gameTags":7,"payChannel":""})", "|windows\n"},
        {MVBASE_CONFIG_CHILD_BUILD9999, R"({"gameTags":null,"payChannel":["norvane"]})",
         "win_release|windows\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.config);
        EXPECT_EQ(settingsOf(c.program, c.config), c.settings);
    }
}

}  // namespace
