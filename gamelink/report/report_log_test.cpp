// Lines, levels, the hook and the local log file, with "log:debugview" on
// and the module not initialised (no upload thread).

#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"
#include "gamelink/report/report_log_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using report_log_test::readFile;

// Set for the whole run by the environment below; the tests use it only to learn where the log
// folder must be.
report_log_test::Sandbox* g_sandbox = nullptr;

// Googletest runs SetUp once before the first test, and takes over and deletes the registered
// environment object.
class SandboxEnvironment : public ::testing::Environment {
public:
    // The settings must be in place before any line is logged, because the first successful read
    // of the debugview key holds for the whole process.
    void SetUp() override { g_sandbox = new report_log_test::Sandbox("[log]\ndebugview = true\n"); }
    void TearDown() override { delete g_sandbox; }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);

// Each test gets a fresh fixture and so a fresh hook capture, but the log file is shared by the
// process. Tests therefore search the file for their own text instead of comparing all of it.
class ReportLog : public ::testing::Test {
protected:
    std::vector<test_support::LoggedLine> takeHookCalls() { return m_log.take(); }

    // Reads the file anew on each call. While the path is still "", readFile gives an empty
    // string, so checks for absent text hold before the first line is written.
    static std::string logFile() { return readFile(report_file_path_name()); }

    test_support::LogCapture m_log;
};

// The table pins the rule: 32 and 64 have none of the five low bits and are dropped. 3 (1 and 2
// together) and 33 (32 and 1) do make a line, but match no single level and so get the unknown
// tag.
TEST_F(ReportLog, OnlyLevelsWithALowBitMakeALine) {
    struct Case {
        int level;
        const char* tag;  // null: nothing happens, not even the hook
    };
    const Case cases[] = {
        {0, nullptr},      {32, nullptr},     {64, nullptr},      {1, "[trace]   "}, {2, "[info]    "},
        {4, "[warning] "}, {8, "[error]   "}, {16, "[fatal]   "}, {3, "[unknown] "}, {33, "[unknown] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // One marker can begin another: "level case 3" is also found inside "level case 33". A
        // silent level must therefore come before any logged level whose marker starts with its
        // own, or the absence check below fails.
        std::string marker = "level case " + std::to_string(c.level);
        report_log(c.level, "src/level.cpp", "Level::check", 7, "%s", marker.c_str());
        std::vector<test_support::LoggedLine> calls = takeHookCalls();
        std::string file = logFile();
        if (!c.tag) {
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(file.find(marker), std::string::npos);
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].level, c.level);
        EXPECT_EQ(calls[0].message, marker);
        // Tags are padded to ten characters so that the next column lines up. The trailing line
        // end keeps marker 3 from matching the line of 33.
        EXPECT_NE(file.find(std::string(c.tag) + "[level.cpp:7][Level::check] " + marker + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(ReportLog, LocalLineLayoutAndFileName) {
    report_log(REPORT_LOG_INFO, "cg/client/webapiclient/web_api_client.cpp",
               "cg::client::webapi::WebApiClient::schedule", 1234, "[schedule]code=%d text=%s", -1, "busy");
    std::string file = logFile();
    std::regex line(
        R"(\[morva\]\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[info\]    \[web_api_client\.cpp:1234\])"
        R"(\[cg::client::webapi::WebApiClient::schedule\] \[schedule\]code=-1 text=busy\r\n)");
    EXPECT_TRUE(std::regex_search(file, line)) << file;

    std::string path = report_file_path_name();
    // With start position 0, rfind can match only at the front, so this checks that the path
    // begins with the folder. The rest must match whole, as in 2024-01-31-09-05-07.log, which
    // rules out a further subfolder.
    EXPECT_EQ(path.rfind(g_sandbox->logFolder(), 0), 0u) << path;
    EXPECT_TRUE(std::regex_match(path.substr(g_sandbox->logFolder().size()),
                                 std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")))
        << path;
    // The folder handed to others (the crash report's log-file list) is the one written to.
    EXPECT_EQ(std::string(report_log_folder()) + "/", g_sandbox->logFolder());
}

TEST_F(ReportLog, FileArgumentIsCutToItsBaseName) {
    struct Case {
        const char* file;
        const char* base;
    };
    // The later of the two separators decides, whichever kind it is; a path ending in one leaves
    // an empty name, as does a null path.
    const Case cases[] = {
        {"a/b/c.cpp", "c.cpp"},  {"a\\b\\c.cpp", "c.cpp"}, {"a/b\\c.cpp", "c.cpp"},
        {"a\\b/c.cpp", "c.cpp"}, {"c.cpp", "c.cpp"},       {"dir/", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(null)");
        report_log(REPORT_LOG_WARNING, c.file, "f", 1, "x");
        std::vector<test_support::LoggedLine> calls = takeHookCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].file, c.base);
        EXPECT_FALSE(calls[0].nullArgument);
    }
}

TEST_F(ReportLog, MessagesAreCutTo1023Characters) {
    std::string longText(5000, 'm');
    report_log(REPORT_LOG_INFO, "f.cpp", "f", 1, "%s", longText.c_str());
    std::vector<test_support::LoggedLine> calls = takeHookCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, std::string(1023, 'm'));
    EXPECT_NE(logFile().find(std::string(1023, 'm') + "\r\n"), std::string::npos);
    // The search above would also succeed on an uncut line, whose last 1023 characters precede the
    // line end too. Only the absence of 1024 in a row proves the cut.
    EXPECT_EQ(logFile().find(std::string(1024, 'm')), std::string::npos);

    report_log(REPORT_LOG_INFO, "f.cpp", nullptr, 1, nullptr);  // null function and format
    calls = takeHookCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "");
    EXPECT_EQ(calls[0].message, "");
    EXPECT_FALSE(calls[0].nullArgument);
}

TEST_F(ReportLog, LinesFromManyThreadsStayWhole) {
    // The pattern below reads the thread as one digit and its filler as a to h, so more than 8
    // threads would need a wider pattern.
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                report_log(REPORT_LOG_INFO, "race.cpp", "Race::run", t, "thread %d line %d %s", t, i,
                           std::string(200, static_cast<char>('a' + t)).c_str());
            }
        });
    }
    for (auto& t : threads) t.join();

    std::istringstream file(logFile());
    std::string line;
    // getline removes the "\n" but leaves the "\r", which the pattern therefore has to match.
    std::regex whole(
        R"(\[morva\]\[[^\]]+\]\[info\]    \[race\.cpp:(\d)\]\[Race::run\] thread (\d) line (\d+) ([a-h]{200})\r)");
    std::set<std::pair<int, int>> seen;
    while (std::getline(file, line)) {
        // Skips lines of other tests. A fragment torn off without the file name is skipped too,
        // but then its line is missing from the final count of 1600.
        if (line.find("race.cpp") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        int t = std::stoi(m[2]);
        // The thread number was also passed as the source line, so a line mixed from two threads
        // shows up as a mismatch here or in the filler letter.
        EXPECT_EQ(std::stoi(m[1]), t);
        EXPECT_EQ(m[4].str(), std::string(200, static_cast<char>('a' + t)));
        EXPECT_TRUE(seen.emplace(t, std::stoi(m[3])).second) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// The sink's signature carries no context argument, so it counts in a global.
int g_sinkCalls = 0;
bool countingSink(int, const char*, int, const char*, const char*) {
    ++g_sinkCalls;
    return true;
}

TEST_F(ReportLog, NoticesAreWrittenRawAndTheDebuggerOnlyHearsAnInitialisedModule) {
    gamelink::report::report_log_write_line("module notice without line end");
    report_log(REPORT_LOG_INFO, "n.cpp", "n", 1, "after the notice");
    // The notice gets neither prefix nor line end, so the next line's prefix follows it directly.
    EXPECT_NE(logFile().find("module notice without line end[morva]["), std::string::npos);

    gamelink::report::report_log_set_debugger_sink(countingSink);
    report_log(REPORT_LOG_INFO, "n.cpp", "n", 2, "before init");
    EXPECT_EQ(g_sinkCalls, 0);
    gamelink::report::report_log_set_initialized(true);  // no upload thread in this process
    report_log(REPORT_LOG_INFO, "n.cpp", "n", 3, "after init");
    EXPECT_EQ(g_sinkCalls, 1);
    // The flag and the sink are process-wide, so both are put back for whatever test runs next.
    gamelink::report::report_log_set_initialized(false);
    gamelink::report::report_log_set_debugger_sink(nullptr);
}

}  // namespace
