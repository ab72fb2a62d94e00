/*
 * Checks the line parser on its own with a table of accepted and refused lines, then the log
 * reader on real files in a temporary folder. The second test writes in stages between reads, so
 * its steps depend on their order: what one read leaves unfinished is what the next must complete.
 */
#include "tests/peers/testbed/player_log.h"

#include "platform/testing/temp_tree.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using testbed::PlayerLog;
using testbed::PlayerLogLine;

TEST(PlayerLogLine, SplitsTheLinesThePlayerWritesAndRefusesOthers) {
    // The short stamp fails on its length, 16 characters instead of 23, and the line ending in
    // "a.cpp:1" fails because that field never closes. Brackets inside a message survive, since
    // splitting stops after the five header fields.
    struct Case {
        const char* text;
        bool ok;
        const char* function;
        const char* message;
    } cases[] = {
        {"[morva][2024-05-01 12:00:00.123][info]    "
         "[ui_state_manager.cpp:60][CUIStateManager::onStateChange] "
         "state change from 0 result 0 to 1 at 5 ms",
         true, "CUIStateManager::onStateChange", "state change from 0 result 0 to 1 at 5 ms"},
        {"[morva][2024-05-01 12:00:00.123][error]   [a.cpp:1][f] ", true, "f", ""},
        {"[morva][2024-05-01 12:00:00.123][INFO][a.cpp:1][f] text with ] and [ inside", true, "f",
         "text with ] and [ inside"},
        {"[other][2024-05-01 12:00:00.123][INFO][a.cpp:1][f] x", false, "", ""},
        {"[morva][2024-05-01 12:00][INFO][a.cpp:1][f] x", false, "", ""},
        {"[morva][2024-05-01 12:00:00.123][INFO][a.cpp:1", false, "", ""},
        {"report_log_init inreport_log_init out ok[morva][2024-05-01 12:00:00.123][info]    "
         "[ui_state_manager.cpp:64][CUIStateManager::onStateChange] state change from -1 result -1 to 0 at 0 "
         "ms",
         true, "CUIStateManager::onStateChange", "state change from -1 result -1 to 0 at 0 ms"},
        {"report_log_old_upload_thread in[morva][2024-05-01 12:00:00.123][INFO][a.cpp:1][f] x", true, "f",
         "x"},
        {"report_log_init in", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        PlayerLogLine line;
        ASSERT_EQ(testbed::parsePlayerLogLine(c.text, line), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(line.function, c.function) << c.text;
        EXPECT_EQ(line.message, c.message) << c.text;
        EXPECT_FALSE(line.level.empty());
    }
    // Compares two stamps instead of one absolute value, which would depend on the machine's time
    // zone. The pair crosses a second: 1023 - 123 = 900.
    PlayerLogLine a, b;
    ASSERT_TRUE(testbed::parsePlayerLogLine("[morva][2024-05-01 12:00:00.123][INFO][a:1][f] x", a));
    ASSERT_TRUE(testbed::parsePlayerLogLine("[morva][2024-05-01 12:00:01.023][INFO][a:1][f] x", b));
    EXPECT_EQ(b.wallMs - a.wallMs, 900);
}

// The player writes while the runner reads: a line without its end yet
// waits, files are taken in name order, each line says its file (one per
// start of the player), and a credential is counted wherever it appears.
TEST(PlayerLog, TakesCompleteLinesAsTheyGrowAndCountsSecrets) {
    morva::platform::testing::TempTree tree;
    PlayerLog log(tree.root());
    // The empty text would be found in any line, so the count below also shows that it is skipped.
    log.watchFor({"s3cret", ""});
    std::ofstream first(tree.path("2024-05-01-12-00-00.log"));
    first << "[morva][2024-05-01 12:00:00.000][INFO][a:1][f] one\r\n[morva][2024-05-01 "
             "12:00:00.001][INFO][a:1][f] tw";
    // Puts the half-written "tw" into the file while the stream stays open, as with a running
    // writer.
    first.flush();
    std::vector<testbed::PlayerLogLine> lines = log.readNew();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "one");
    first << "o\r\nnot a log line with s3cret\r\n";
    first.flush();
    std::ofstream(tree.path("2024-05-01-12-00-09.log"))
        << "[morva][2024-05-01 12:00:09.000][INFO][a:1][f] key s3cret\r\n";
    // A well-formed line holding the secret, but in a file without the .log ending: it must add
    // neither a line nor a leak.
    std::ofstream(tree.path("notes.txt")) << "[morva][2024-05-01 12:00:09.000][INFO][a:1][f] s3cret\r\n";
    lines = log.readNew();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "two");
    EXPECT_EQ(lines[0].file, "2024-05-01-12-00-00.log");
    EXPECT_EQ(lines[1].message, "key s3cret");
    EXPECT_EQ(lines[1].file, "2024-05-01-12-00-09.log");
    // One from the line that did not parse and one from "key s3cret".
    EXPECT_EQ(log.leaks(), 2u);
    EXPECT_TRUE(log.readNew().empty());
}

}  // namespace
