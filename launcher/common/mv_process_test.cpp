/*
 * Runs MVProcess against real children: short shell commands, sleeps that are killed, a program
 * that does not exist and one that lists its descriptors. ExitRecord carries the exit code from
 * the watch thread to the test thread, which blocks in its wait until the callback has come.
 * Messages are checked through LauncherLog by taking a mark before the call and searching what was
 * logged since. The word splitter is tested alone, without a child.
 */
#include "launcher/common/mv_process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "launcher/common/mv_log_test_support.h"
#include "platform/testing/child_descriptors_test_support.h"
#include "platform/testing/temp_tree.h"

namespace MORVA {
namespace Common {
namespace {

using testing::LauncherLog;

// The exit callback's value, waited for from the test thread.
struct ExitRecord {
    // Guards code and calls, which the watch thread writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<unsigned int> code;
    int calls = 0;

    std::function<void(unsigned int)> callback() {
        // The returned function keeps a pointer to this record, so the record must still exist
        // when the child ends.
        return [this](unsigned int c) {
            std::lock_guard<std::mutex> lock(mutex);
            code = c;
            ++calls;
            changed.notify_all();
        };
    }
    std::optional<unsigned int> wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a callback that came before this wait began. After 60 seconds
        // without one the result is empty, so the comparison fails instead of the test hanging.
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return code.has_value(); });
        return code;
    }
};

TEST(MVProcessTest, ExitCodeReachesTheCallbackAndStays) {
    MVProcess process;
    ExitRecord record;
    process.setExitCallback(record.callback());
    process.setExitCallback({});  // keeps the stored one
    ASSERT_TRUE(process.start("/bin/sh -c \"exit 3\""));
    EXPECT_GT(process.id(), 0);
    EXPECT_EQ(record.wait(), 3u);
    EXPECT_EQ(process.exitCode(), 3u);
    // The second read comes from the stored value, since the child was reaped before the callback
    // ran.
    EXPECT_EQ(process.exitCode(), 3u);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.wait(0), MVProcess::kWaitObject0);

    // A new child's code, not the old one.
    ExitRecord second;
    process.setExitCallback(second.callback());
    // Reuses the object after its child has ended; start must drop the old code, or the checks
    // below would see 3.
    ASSERT_TRUE(process.start("/bin/sh -c \"exit 7\""));
    EXPECT_EQ(second.wait(), 7u);
    EXPECT_EQ(process.exitCode(), 7u);
    std::lock_guard<std::mutex> lock(record.mutex);
    // The first record must not hear of the second child, as its callback was replaced before the
    // second start.
    EXPECT_EQ(record.calls, 1);
}

// The child sleeps for 120 seconds, far longer than the test needs, so it ends through terminate
// and not by itself.
TEST(MVProcessTest, RunningChildTerminateAndSecondStart) {
    MVProcess process;
    ExitRecord record;
    process.setExitCallback(record.callback());
    ASSERT_TRUE(process.start("sleep 120"));
    const pid_t first = process.id();
    EXPECT_TRUE(process.isRunning());
    EXPECT_EQ(process.exitCode(), MVProcess::kStillActive);
    EXPECT_EQ(process.wait(0), MVProcess::kWaitTimeout);

    // Limits the search to text logged from here on, so a message of an earlier test cannot
    // satisfy it.
    const size_t mark = LauncherLog::instance().mark();
    EXPECT_FALSE(process.start("sleep 1"));
    EXPECT_NE(LauncherLog::instance().since(mark).find(
                  "There is one game process running already, cannot start another one"),
              std::string::npos);
    // The refused start must leave the first child and its watch as they were.
    EXPECT_EQ(process.id(), first);
    EXPECT_TRUE(process.isRunning());

    process.terminate();
    // This is kTerminatedExitCode, 0xFFFFFFFF in decimal, and not the 137 that a SIGKILL from
    // elsewhere would give.
    EXPECT_EQ(record.wait(), 4294967295u);
    EXPECT_EQ(process.wait(MVProcess::kInfinite), MVProcess::kWaitObject0);
    EXPECT_EQ(process.exitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(process.isRunning());
}

TEST(MVProcessTest, MissingProgramIsRefusedWithItsErrorNumber) {
    MVProcess process;
    const size_t mark = LauncherLog::instance().mark();
    EXPECT_FALSE(process.start("/nonexistent/game --flag"));
    // Error 2 is ENOENT. The message has no blank between "cmd" and the command line, and the
    // expected text follows that.
    EXPECT_NE(LauncherLog::instance().since(mark).find(
                  "Failed create game process with cmd/nonexistent/game --flag, error:2"),
              std::string::npos);
    EXPECT_FALSE(process.isRunning());
    // No child was ever started, so there is nothing to wait for and the call fails instead of
    // timing out.
    EXPECT_EQ(process.wait(0), MVProcess::kWaitFailed);
}

TEST(MVProcessTest, DestructionLeavesTheChildRunning) {
    pid_t pid = 0;
    {
        MVProcess process;
        ASSERT_TRUE(process.start("sleep 120"));
        pid = process.id();
    }
    // Signal 0 delivers nothing and only asks whether the process exists. The SIGKILL after it
    // keeps the sleeper from outliving the test by two minutes.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

// The launcher's descriptors that are not close-on-exec stay with it: the
// child has the standard streams only.
TEST(MVProcessTest, TheChildHoldsTheStandardStreamsOnly) {
    namespace pt = morva::platform::testing;
    pt::ChildDescriptorCheck check("launcher.log");
    ASSERT_TRUE(check.ready());
    MVProcess process;
    // The quotes keep the path one word even if it contains blanks.
    ASSERT_TRUE(process.start(std::string("\"") + DESCRIPTOR_LISTER + "\" --game"));
    // Waits for the end of the child before the report is read, so that the list is complete.
    EXPECT_EQ(process.wait(MVProcess::kInfinite), MVProcess::kWaitObject0);
    EXPECT_EQ(process.exitCode(), 0u);
    const auto listed = check.report();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(pt::unexpectedDescriptors(listed, 0), "");
}

// Covers runs of blanks, quotes around a path with a blank, an empty quoted word, escaped quotes
// that stay in the word, and a blank line, which gives no words and which start therefore refuses.
TEST(MVProcessTest, CommandLineWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"\"/opt/my game/run\" -x", {"/opt/my game/run", "-x"}},
        {"a \"\" b", {"a", "", "b"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        // Adds the command line to a failure message, since all cases share one expectation.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(MVProcess::splitCommandLine(c.line), c.words);
    }
}

}  // namespace
}  // namespace Common
}  // namespace MORVA
