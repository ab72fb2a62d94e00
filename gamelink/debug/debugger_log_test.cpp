// The process-wide log debugger: its records, and its bound while it stays
// disabled (report_log hands it every line of the process).

#include <gtest/gtest.h>

#include <string>

#include "gamelink/debug/debug_test_support.h"
#include "gamelink/debug/debugger_dump_file.h"
#include "gamelink/debug/debugger_log.h"
#include "gamelink/debug/dump_reader.h"
#include "gamelink/debug/gamelinkdebug.pb.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"

namespace cg::client::debug {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Both cases share the one instance; each leaves it disabled and its cache
// written out.
class DebuggerLog : public ::testing::Test {
protected:
    // Enabling into a fresh folder writes out whatever is still cached and disabling completes
    // that file. The next case counts exact records, so a line left over from this one would break
    // it.
    void TearDown() override {
        TempDir drain;
        IDebuggerLog* log = DebuggerLogFactory::instance();
        log->enable(drain.path().c_str());
        log->disable();
    }
};

// Checks the refusal of empty content, a line logged before enable, and null sources. The early
// line is held in the cache and must come out as the first record of the file.
TEST_F(DebuggerLog, WritesEachLineWithItsSourceAndRefusesEmptyContentSilently) {
    TempDir dir;
    LogCapture captured;
    IDebuggerLog* log = DebuggerLogFactory::instance();
    EXPECT_EQ(log, DebuggerLogFactory::instance());
    EXPECT_FALSE(log->writeLog(2, "a.cpp", 1, "f", ""));
    EXPECT_FALSE(log->writeLog(2, "a.cpp", 1, "f", nullptr));
    // A refusal must not log. The log debugger is itself the sink of report_log, so a message
    // about a refused line would come back as another line to write.
    EXPECT_TRUE(captured.take().empty());

    ASSERT_TRUE(
        log->writeLog(4, "report_log.cpp", 77, "cg::client::report::Thing::run", "made before enable"));
    ASSERT_TRUE(log->enable(dir.path().c_str()));
    // writeLog turns the null file and function into empty strings, so the line still becomes a
    // record.
    ASSERT_TRUE(log->writeLog(16, nullptr, 0, nullptr, "no source"));
    // The file is complete only after disable, so the dump is read after this call.
    log->disable();

    const DumpReadResult dump = readDumpFile(dir / "log.morvadmp");
    ASSERT_EQ(dump.error, DumpReadError::kNone);
    ASSERT_EQ(dump.records.size(), 2u);
    const DebuggerLogData* first = dump.records[0].as<DebuggerLogData>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(dump.records[0].type, DDT_LOG);
    EXPECT_EQ(first->level(), 4);
    EXPECT_EQ(first->file(), "report_log.cpp");
    EXPECT_EQ(first->line(), 77);
    EXPECT_EQ(first->function(), "cg::client::report::Thing::run");
    EXPECT_EQ(first->content(), "made before enable");
    EXPECT_EQ(dump.records[1].as<DebuggerLogData>()->content(), "no source");
}

// Three lines are reported and one may arrive: the first comes before initialisation, the second
// passes, and the third is at debug level, which is not handed on here.
TEST_F(DebuggerLog, ReportLogHandsItEveryLineWhileReportingIsInitialised) {
    TempDir dir;
    IDebuggerLog* log = DebuggerLogFactory::instance();
    ASSERT_TRUE(log->enable(dir.path().c_str()));
    report_log(REPORT_LOG_INFO, "/src/game/game_session.cpp", "cg::client::game::GameSession::open", 12,
               "before init %d", 1);
    gamelink::report::report_log_set_initialized(true);
    report_log(REPORT_LOG_WARNING, "/src/game/game_session.cpp", "cg::client::game::GameSession::open", 34,
               "after init %d", 2);
    report_log(REPORT_LOG_DEBUG, "/src/game/game_session.cpp", "cg::client::game::GameSession::open", 35,
               "never written");
    // The flag is process-wide, so it is put back before any assertion can end the test early.
    gamelink::report::report_log_set_initialized(false);
    log->disable();

    const DumpReadResult dump = readDumpFile(dir / "log.morvadmp");
    ASSERT_EQ(dump.error, DumpReadError::kNone);
    ASSERT_EQ(dump.records.size(), 1u);
    const DebuggerLogData* line = dump.records[0].as<DebuggerLogData>();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level(), REPORT_LOG_WARNING);
    // The record carries the bare file name, although the call passed the whole path.
    EXPECT_EQ(line->file(), "game_session.cpp");
    EXPECT_EQ(line->line(), 34);
    EXPECT_EQ(line->function(), "cg::client::game::GameSession::open");
    EXPECT_EQ(line->content(), "after init 2");
}

// While disabled, each write still succeeds and goes to the cache, which makes room by dropping
// its oldest lines. The test enables only afterwards, to see what was kept.
TEST_F(DebuggerLog, DisabledDebuggerFedAMillionLinesStaysWithinItsBound) {
    IDebuggerLog* log = DebuggerLogFactory::instance();
    constexpr int kLines = 1000000;
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(log->writeLog(2, "game_session.cpp", 120, "cg::client::game::GameSession::onFrame",
                                  ("frame " + std::to_string(i) + " decoded in 4 ms").c_str()));
    TempDir dir;
    ASSERT_TRUE(log->enable(dir.path().c_str()));
    log->disable();

    const std::string bytes = testing::readFile(dir / "log.morvadmp");
    const DumpReadResult dump = readDump(bytes);
    ASSERT_EQ(dump.error, DumpReadError::kNone);
    // Stops here on an empty dump, because front() and back() below need at least one record.
    ASSERT_FALSE(dump.records.empty());
    // The cache charges a fixed overhead for each record besides its bytes, so the same sum is
    // rebuilt from the file.
    EXPECT_LE(bytes.size() + dump.records.size() * DebuggerDumpFile::kCacheRecordOverhead,
              DebuggerDumpFile::kCacheLimitBytes);
    // Shows that lines really were dropped; otherwise the bound above would not have been put to
    // the test.
    EXPECT_LT(dump.records.size(), static_cast<size_t>(kLines));
    // The newest lines are the ones kept, in order, up to the last.
    EXPECT_EQ(dump.records.back().as<DebuggerLogData>()->content(),
              "frame " + std::to_string(kLines - 1) + " decoded in 4 ms");
    // With n records kept, the oldest must be frame 1000000 - n: 1000 kept records would start at
    // frame 999000. A gap or a wrongly dropped line shifts this number.
    const size_t firstKept = kLines - dump.records.size();
    EXPECT_EQ(dump.records.front().as<DebuggerLogData>()->content(),
              "frame " + std::to_string(firstKept) + " decoded in 4 ms");
}

}  // namespace
}  // namespace cg::client::debug
