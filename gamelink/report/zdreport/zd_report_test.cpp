/*
 * Runs the report module against a local peer that records the posts, and checks members,
 * signatures, order, the queue limit and the log lines. The fixture writes the peer's endpoint and
 * signing text to a settings file, installs fake facts and routes log lines to tapLine, which
 * collects them in g_log. Tests read the peer only after uninit, because that call returns once
 * the worker has posted everything queued. The module's queue and flag outlive a single test, so
 * TearDown drains and closes the module for the next one.
 */
#include "gamelink/report/zdreport/zd_report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gamelink/base/core_services_test_support.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/services/fake_report_facts.h"
#include "gamelink/report/services/report_services.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/datareport/datareport_peer.h"

namespace {

using cg::client::report::ZdReport;
using datareport_peer::SignedReport;
namespace services = cg::client::report::services;

// Goes to both the peer and the settings file, so the two sides sign with the same text; TearDown
// also searches the log for it.
constexpr const char* kSignText = "peer-sign-text-0019";
constexpr int kWaitMs = 30000;

struct LogLine {
    int level;
    std::string file;
    std::string function;
    std::string message;
};

// Lines come from the test's thread and from the report thread, so g_log is read and written only
// under this mutex.
std::mutex g_logMutex;
std::vector<LogLine> g_log;

void tapLine(int level, const char* file, const char* function, int, const char* message) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back({level, file, function, message});
}

// Returns a copy, so a test can walk through the lines without holding the lock while the worker
// may still log.
std::vector<LogLine> logLines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

size_t countLines(const std::string& message) {
    size_t count = 0;
    // The comparison counts as 1 or 0, and the whole message has to be equal, not just a part of
    // it.
    for (const LogLine& line : logLines()) count += line.message == message;
    return count;
}

// "YYYY-MM-DD hh:mm:ss"
bool isLocalTimeText(const std::string& text) {
    // In the shape 'd' means one digit and any other character means itself. "2024-01-05 09:03:07"
    // passes and "2024-1-5 9:03:07" fails by its length; whether month or hour are in range is not
    // tested.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

std::vector<std::string> memberNames(const SignedReport& report) {
    std::vector<std::string> names;
    for (const auto& member : report.members) names.push_back(member.first);
    return names;
}

// Kept in the order in which zd_report_common_fields adds them. The tests compare whole vectors,
// so a missing, extra or moved name fails.
const std::vector<std::string> kCommon = {"_type_",          "morva_report_time", "morva_version_number",
                                          "morva_device_id", "morva_user_id",     "morva_process",
                                          "morva_net_type"};

// Takes its list by value, so the insertion changes a copy and not the shared constants.
std::vector<std::string> withCommon(std::vector<std::string> names) {
    names.insert(names.begin(), kCommon.begin(), kCommon.end());
    return names;
}

const std::vector<std::string> kSysMembers = {
    "sys_os",           "sys_cpu", "sys_mem",     "sys_gpu",     "sys_resolution", "sys_resolution_max",
    "sys_refresh_rate", "sys_dpi", "sys_battery", "sys_ac_line", "sys_dwm"};
const std::vector<std::string> kGameMembers = {"morva_thread", "game_id", "game_begintime", "game_endtime",
                                               "game_totaltime"};
const std::vector<std::string> kDebugMembers = {"morva_thread", "game_id", "file_name", "file_hash"};

class ZdReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a proxy configured in the environment from receiving the posts meant for the local
        // peer.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        ASSERT_TRUE(m_peer.start());
        const std::string settings = m_dir.path("configvault.ini");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is loaded below.
        std::ofstream(settings) << "[zdreport]\nurl = " << m_peer.endpoint() << "\nsign_text = " << kSignText
                                << "\n";
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(settings.c_str()));
        cg::client::report::setReportFacts(&m_facts);
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            // The vector is global, so lines of an earlier test would otherwise be counted in this
            // one.
            g_log.clear();
        }
        m_coreServices = std::make_unique<cg::client::base::testing::ScopedCoreServices>();
        cg::client::base::CoreServices tap;
        tap.log = &tapLine;
        m_coreServices->replace(tap);
    }

    void TearDown() override {
        // Whatever a test left queued goes to this test's peer.
        zd_report_init();
        // Joins the worker, so the lines searched below are complete and no post is under way when
        // the peer stops.
        zd_report_uninit();
        for (const LogLine& line : logLines())
            EXPECT_EQ(line.message.find(kSignText), std::string::npos)
                << "signing text logged: " << line.message;
        m_coreServices.reset();
        // m_facts belongs to the fixture and ends with it, so the global pointer must be put back
        // to the defaults first.
        cg::client::report::setReportFacts(nullptr);
        m_peer.stop();
    }

    // Uses expectations that do not abort, so one bad report does not hide the findings on the
    // next.
    void expectSigned(const std::vector<SignedReport>& reports) {
        for (const SignedReport& report : reports) {
            EXPECT_TRUE(report.signatureValid) << report.body;
            EXPECT_TRUE(report.jsonValid) << report.body;
            EXPECT_EQ(report.contentType, "application/json;charset=UTF-8");
        }
    }

    morva::platform::testing::TempTree m_dir;
    datareport_peer::DataReportPeer m_peer{kSignText};
    cg::client::report::FakeReportFacts m_facts;
    std::unique_ptr<cg::client::base::testing::ScopedCoreServices> m_coreServices;
};

TEST_F(ZdReportTest, SignedReportsCarryTheirMembersInOrder) {
    // Read before the first report and again after the last, so each ts must lie between the two.
    // The clock is in whole seconds, so equal values are normal and the limits are inclusive.
    const int64_t before = services::timeS();
    ZdReport::instance()->init();
    ZdReport::instance()->reportSysInfo();
    ZdReport::instance()->reportGameInfo("g-1", "t-1", 1000, 2500, 1500);
    ZdReport::instance()->reportDebugInfo("g-1", "t-1", "dump.zip", "0123abcd");
    // Returns after the third post; reading the peer earlier could find fewer reports.
    ZdReport::instance()->uninit();
    const int64_t after = services::timeS();

    const auto reports = m_peer.reports();
    // Stops the test on a wrong count, since the fixed indexes below would run past the end.
    ASSERT_EQ(reports.size(), 3u);
    expectSigned(reports);
    EXPECT_EQ(memberNames(reports[0]), withCommon(kSysMembers));
    EXPECT_EQ(memberNames(reports[1]), withCommon(kGameMembers));
    EXPECT_EQ(memberNames(reports[2]), withCommon(kDebugMembers));
    const char* types[] = {"sysinfo", "gameinfo", "debuginfo"};
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(types[i]);
        const SignedReport& r = reports[i];
        EXPECT_EQ(r.member("_type_"), types[i]);
        EXPECT_TRUE(isLocalTimeText(r.member("morva_report_time"))) << r.member("morva_report_time");
        EXPECT_EQ(r.member("morva_version_number"), "5.6.7");
        EXPECT_EQ(r.member("morva_device_id"), "dev-1");
        EXPECT_EQ(r.member("morva_user_id"), "user-1");
        EXPECT_EQ(r.member("morva_process"), "proc-1");
        EXPECT_EQ(r.member("morva_net_type"), "3");
        EXPECT_GE(std::stoll(r.ts), before);
        EXPECT_LE(std::stoll(r.ts), after);
        EXPECT_EQ(r.body.find('\n'), std::string::npos);  // one line
    }
    const std::vector<std::pair<std::string, std::string>> sys = {
        {"sys_os", "Debian 12"},  // no bit count here
        {"sys_cpu", "Acme CPU"},
        {"sys_mem", "17179869184"},
        {"sys_gpu", "Acme GPU"},
        {"sys_resolution", "1920x1080"},
        {"sys_resolution_max", "3840x2160"},
        {"sys_refresh_rate", "60"},
        {"sys_dpi", "96"},
        {"sys_battery", "0"},
        {"sys_ac_line", "1"},
        {"sys_dwm", "1"},
    };
    for (const auto& [name, value] : sys) EXPECT_EQ(reports[0].member(name), value) << name;
    EXPECT_EQ(reports[1].member("morva_thread"), "t-1");
    EXPECT_EQ(reports[1].member("game_id"), "g-1");
    EXPECT_EQ(reports[1].member("game_begintime"), "1000");
    EXPECT_EQ(reports[1].member("game_endtime"), "2500");
    EXPECT_EQ(reports[1].member("game_totaltime"), "1500");
    EXPECT_EQ(reports[2].member("file_name"), "dump.zip");
    EXPECT_EQ(reports[2].member("file_hash"), "0123abcd");
}

TEST_F(ZdReportTest, QuotesBackslashesAndControlsKeepTheBodyValid) {
    m_facts.cpu = "Acme \"Turbo\" CPU\n";
    m_facts.gpuInfo = "C:\\gpu\t\x01";
    m_facts.userId = "u\"1\\";
    zd_report_init();
    zd_report_sys_info();
    zd_report_game_info("g\"1", "t\r\nx", 0, 0, 0);
    // Left unescaped, the quote and brace in the hash would end the string and the object too
    // early.
    zd_report_debug_info("g", "t", "dir\\file\".zip", "h\"}");
    zd_report_uninit();

    const auto reports = m_peer.reports();
    ASSERT_EQ(reports.size(), 3u);
    expectSigned(reports);
    // The values read back are compared with the unescaped originals, so this checks the full way
    // through escaping and parsing, not the escaped text.
    EXPECT_EQ(reports[0].member("sys_cpu"), m_facts.cpu);
    EXPECT_EQ(reports[0].member("sys_gpu"), m_facts.gpuInfo);
    EXPECT_EQ(reports[0].member("morva_user_id"), m_facts.userId);
    EXPECT_EQ(reports[1].member("game_id"), "g\"1");
    EXPECT_EQ(reports[1].member("morva_thread"), "t\r\nx");
    EXPECT_EQ(reports[2].member("file_name"), "dir\\file\".zip");
    EXPECT_EQ(reports[2].member("file_hash"), "h\"}");
    for (const SignedReport& report : reports) EXPECT_EQ(report.body.find('\n'), std::string::npos);
}

// Reports made before init wait in the queue without the common members and
// keep the time they were signed with.
TEST_F(ZdReportTest, ReportsMadeBeforeInitWaitWithoutCommonMembers) {
    zd_report_sys_info();
    zd_report_game_info("g-0", "t-0", 0, 0, 0);
    zd_report_debug_info("g-0", "t-0", "early.zip", "ff");  // dropped: not initialised
    // Taken after the early reports and before the clock is moved, so it is the upper limit for
    // their ts.
    const int64_t queuedBy = services::timeS();
    // Move the clock far ahead: the waiting reports keep their time.
    constexpr int64_t kLaterS = 4000000000;  // year 2096
    // 4000000000 s times 1000000000 is 4e18 ns, which still fits in int64_t (about 9.2e18).
    services::setTimeBaseNs(kLaterS * 1000000000);
    zd_report_init();
    zd_report_game_info("g-1", "t-1", 0, 0, 0);
    zd_report_uninit();

    const auto reports = m_peer.reports();
    ASSERT_EQ(reports.size(), 3u);
    expectSigned(reports);
    EXPECT_EQ(memberNames(reports[0]), kSysMembers);
    // rfind with position 0 can match only at the very start, so this tests how the body begins:
    // straight with the first own member, with no comma left where the common ones would be.
    EXPECT_EQ(reports[0].body.rfind("{\"sys_os\":", 0), 0u);
    EXPECT_EQ(memberNames(reports[1]), kGameMembers);
    EXPECT_LE(std::stoll(reports[0].ts), queuedBy);
    EXPECT_LE(std::stoll(reports[1].ts), queuedBy);
    // The debug report is absent, so the report made after init comes third, with the common
    // members and the moved clock.
    EXPECT_EQ(memberNames(reports[2]), withCommon(kGameMembers));
    EXPECT_GE(std::stoll(reports[2].ts), kLaterS);
}

TEST_F(ZdReportTest, InvalidArgumentsAreRefusedAndLogged) {
    struct Case {
        const char* what;
        const char* function;
        std::function<void()> call;
    } cases[] = {
        {"null game id", "zd_report_game_info", [] { zd_report_game_info(nullptr, "t", 0, 0, 0); }},
        {"empty game id", "zd_report_game_info", [] { zd_report_game_info("", "t", 0, 0, 0); }},
        {"null thread", "zd_report_game_info", [] { zd_report_game_info("g", nullptr, 0, 0, 0); }},
        {"empty thread", "zd_report_game_info", [] { zd_report_game_info("g", "", 0, 0, 0); }},
        {"negative begin", "zd_report_game_info", [] { zd_report_game_info("g", "t", -1, 0, 0); }},
        {"negative end", "zd_report_game_info", [] { zd_report_game_info("g", "t", 0, -1, 0); }},
        {"negative total", "zd_report_game_info", [] { zd_report_game_info("g", "t", 0, 0, -1); }},
        {"null debug game id", "zd_report_debug_info", [] { zd_report_debug_info(nullptr, "t", "f", "h"); }},
        {"empty debug thread", "zd_report_debug_info", [] { zd_report_debug_info("g", "", "f", "h"); }},
        {"null file name", "zd_report_debug_info", [] { zd_report_debug_info("g", "t", nullptr, "h"); }},
        {"empty file hash", "zd_report_debug_info", [] { zd_report_debug_info("g", "t", "f", ""); }},
    };
    // With the module open, a bad debug report that passed the checks would be posted and show up
    // in the final count.
    zd_report_init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Refused calls queue nothing, so the worker has nothing to post or log, and exactly one
        // new line must come from the call itself.
        const size_t before = logLines().size();
        c.call();
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().message, "param is invalid");
        EXPECT_EQ(lines.back().level, REPORT_LOG_INFO);
        EXPECT_EQ(lines.back().function, c.function);
    }
    zd_report_game_info("g", "t", 0, 0, 0);  // zero times are valid
    zd_report_uninit();

    const auto reports = m_peer.reports();
    // One report means that none of the eleven refused calls reached the queue.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].member("game_begintime"), "0");
    EXPECT_EQ(reports[0].member("game_endtime"), "0");
    EXPECT_EQ(reports[0].member("game_totaltime"), "0");
}

TEST_F(ZdReportTest, QueueIsBoundedBeforeInit) {
    const std::string dropped =
        "report queue is full (" + std::to_string(kZdReportQueueLimit) + "), dropping reports";
    // No worker runs yet, so nothing leaves the queue: threads "0" to "127" are kept, and "128",
    // "129" and "130" are dropped.
    for (size_t i = 0; i < kZdReportQueueLimit + 3; ++i)
        zd_report_game_info("g", std::to_string(i).c_str(), 0, 0, 0);
    // Three reports are dropped, but dropLogged stays set after the first because none is accepted
    // in between.
    EXPECT_EQ(countLines(dropped), 1u);  // logged once, not per report
    zd_report_init();
    zd_report_uninit();

    const auto reports = m_peer.reports();
    // Uninit follows init at once, yet the full queue arrives: the worker leaves only when the
    // queue is empty.
    ASSERT_EQ(reports.size(), kZdReportQueueLimit);
    for (size_t i = 0; i < reports.size(); ++i)  // the first ones were kept
        EXPECT_EQ(reports[i].member("morva_thread"), std::to_string(i));
}

TEST_F(ZdReportTest, FailedPostIsLoggedAndNotRetried) {
    // The peer still records a request that it answers with 500, and the status appears as the
    // code in the log line.
    m_peer.failWith(500);
    zd_report_init();
    zd_report_game_info("g", "t", 0, 0, 0);
    zd_report_uninit();
    // A single recorded request shows that the failed report was not sent again.
    ASSERT_EQ(m_peer.reports().size(), 1u);
    size_t failures = 0;
    for (const LogLine& line : logLines()) {
        // Other lines may be in the log, so only the exact failure message is counted.
        if (line.message != "zd CGHttpRequestPost failed with curl code 500") continue;
        ++failures;
        EXPECT_EQ(line.level, REPORT_LOG_ERROR);
        EXPECT_EQ(line.file, "cg/client/report/zd_report");
        EXPECT_EQ(line.function, "report_thread");
    }
    EXPECT_EQ(failures, 1u);

    // The module opens again and the next report goes through.
    m_peer.failWith(0);
    // The uninit above joined the old worker, so this init starts a new one on the same state.
    zd_report_init();
    zd_report_game_info("g", "t2", 0, 0, 0);
    zd_report_uninit();
    const auto reports = m_peer.reports();
    // The peer also keeps the report from the failed post, so the new one is at index 1.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].member("morva_thread"), "t2");
    expectSigned({reports[1]});
}

}  // namespace
