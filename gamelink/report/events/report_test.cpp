/*
 * Tests the exported report functions against two records: the spool, where the event reporter's
 * calls appear as JSON lines, and the analytics events read through the fixture. A test opens the
 * sides it needs, calls the functions and then compares what arrived. The analytics side is closed
 * before its events are read, while several tests leave the report module open so that no finalize
 * line follows the calls they check.
 */
#include "gamelink/report/events/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gamelink/report/events/events_test_support.h"
#include "gamelink/report/services/report_services.h"
#include "tests/support/spool_reader.h"

namespace {

using cg::client::report::LumetaReport;
using events_test::expectedText;
using events_test::moduleText;
using nlohmann::json;

class ReportTest : public events_test::EventsTest {
protected:
    // Closes the module first, as several tests leave it open; after a test that closed it
    // already, the extra report_uninit changes nothing.
    void TearDown() override {
        report_uninit();
        EventsTest::TearDown();
    }

    // A line that does not parse as JSON fails the test here, but the lines are still returned, so
    // the caller's own checks run too.
    std::vector<json> spool() {
        std::vector<json> lines = test_support::readSpool(m_spool);
        for (const json& line : lines) EXPECT_FALSE(line.is_discarded());
        return lines;
    }
};

// Builds the spool line expected for one header pair. It has no sequence number, so compare it
// only with lines from withoutBookkeeping.
json headerCall(const char* key, const char* value) {
    return json{{"call", "CfVaultRpt_AddHeadKV_STRING"}, {"key", key}, {"value", value}};
}

// The spool lines without their sequence numbers, results and the header
// snapshots of reports (checked where they matter).
std::vector<json> withoutBookkeeping(std::vector<json> lines) {
    // The vector is a copy, so the caller can still check the erased fields in its own lines.
    // Erasing a key that an object lacks does nothing, so one loop serves every kind of call.
    for (json& line : lines) {
        line.erase("seq");
        line.erase("result");
        line.erase("header");
        line.erase("time");
    }
    return lines;
}

// The whole spool is compared, so a second reporter line from the repeated report_init or a second
// finalize line from the repeated report_uninit would fail the test.
TEST_F(ReportTest, InitRefreshErrorAndUninitReachTheReporterInOrder) {
    const int64_t before = cg::client::report::services::timeS();
    EXPECT_EQ(report_init("pc"), 0);
    EXPECT_EQ(report_init("other"), 0);  // open already: nothing happens
    report_error(7, 60601, 0, "failed to upload %s", "dump.zip");
    EXPECT_EQ(report_refresh(), 0);
    report_uninit();
    report_uninit();  // closed already: nothing happens
    const int64_t after = cg::client::report::services::timeS();

    const std::vector<json> refresh = {
        headerCall("client_ver", "5.6.7"),  headerCall("device_id", "dev-1"), headerCall("os", "Debian 12"),
        headerCall("process_id", "proc-1"), headerCall("user_id", "user-1"),
    };
    std::vector<json> expected = {
        {{"call", "CfVaultRpt_SetReporter"}, {"reporter", "pc"}},
        {{"call", "CfVaultRpt_SetHeadVer"}, {"version", 1}},
        {{"call", "CfVaultRpt_SetInterval"}, {"interval_ms", 20000}},
        {{"call", "CfVaultRpt_SetMaxCacheCnt"}, {"count", 1024}},
        {{"call", "CfVaultRpt_Initialize"}},
    };
    // report_init refreshes the header by itself, so the five pairs appear here and again after
    // the explicit report_refresh.
    expected.insert(expected.end(), refresh.begin(), refresh.end());
    expected.push_back({{"call", "CfVaultErrRpt"},
                        {"module", 4},
                        {"sub_module", 7},
                        {"code", 60601},
                        {"sub_code", 0},
                        {"message", "failed to upload dump.zip"}});
    expected.insert(expected.end(), refresh.begin(), refresh.end());
    expected.push_back({{"call", "CfVaultRpt_Finalize"}});

    const std::vector<json> lines = spool();
    EXPECT_EQ(withoutBookkeeping(lines), expected);
    ASSERT_EQ(lines.size(), expected.size());
    // Five configuration lines and five header pairs take indexes 0 to 9, which puts the error at
    // 10.
    const json& error = lines[10];
    EXPECT_EQ(error["result"], 0);
    // The exact time is not known, only that it lies between the two readings taken around the
    // calls, hence bounds instead of equality.
    EXPECT_GE(error["time"].get<int64_t>(), before);
    EXPECT_LE(error["time"].get<int64_t>(), after);
    EXPECT_EQ(error["header"]["client_ver"], "5.6.7");
}

TEST_F(ReportTest, ErrorsBeforeInitReachNeitherReporter) {
    LumetaReport::instance()->init(0);  // the analytics side is open
    EXPECT_EQ(report_refresh(), -1);
    report_error(7, 60601, 0, "too early");
    report_reconnect(0, 1, 2, 3, 4, 5, 6, "too early");
    // The marker shows that the analytics side was delivering; without it, an empty list could
    // also mean that nothing was recorded at all.
    LumetaReport::instance()->reportRaw("EVENT_MARKER");
    LumetaReport::instance()->uninit();

    EXPECT_TRUE(spool().empty());
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"EVENT_MARKER"}));
}

// The same message reaches the analytics side url-encoded, among parameters in key order, and the
// event reporter as it stands. The module is still open when the spool is read, so the error is
// its last line.
TEST_F(ReportTest, ErrorIsAlsoAnAnalyticsEvent) {
    LumetaReport::instance()->init(0);
    report_init("pc");
    report_error(3, 20002, 1, "dwm is \"disabled\"\nsecond line & more");
    LumetaReport::instance()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eventName, "EVENT_ERROR_CODE");
    EXPECT_EQ(
        moduleText(records[0]),
        expectedText("", "",
                     "&code=20002&message=dwm+is+%22disabled%22%0Asecond+line+%26+more&module=4&sub_code=1"
                     "&sub_module=3"));
    const std::vector<json> lines = spool();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["call"], "CfVaultErrRpt");
    EXPECT_EQ(lines.back()["message"], "dwm is \"disabled\"\nsecond line & more");
}

TEST_F(ReportTest, ReconnectIsAnAnalyticsEvent) {
    LumetaReport::instance()->init(0);
    report_init("pc");
    // The elapsed time does not fit in 32 bits and one code is negative, so a narrowed or unsigned
    // conversion on the way would show in the text.
    report_reconnect(1, 3, 12345678901234, -2003, 110, 0, 0, "reconnected after %d tries", 3);
    LumetaReport::instance()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eventName, "EVENT_RECONNECT");
    EXPECT_EQ(moduleText(records[0]),
              expectedText("", "",
                           "&disconnect_code=-2003&disconnect_sub_code=110&elapsed_time=12345678901234"
                           "&message=reconnected+after+3+tries&reconnect_code=0&reconnect_sub_code=0&result=1"
                           "&try_count=3"));
    for (const json& line : spool()) EXPECT_NE(line["call"], "CfVaultErrRpt");  // analytics only
}

TEST_F(ReportTest, MessagesAreCutToTheirBuffers) {
    const std::string longText(5000, 'm');
    LumetaReport::instance()->init(0);
    report_init("pc");
    report_error(1, 2, 3, "%s", longText.c_str());
    report_reconnect(0, 0, 0, 0, 0, 0, 0, "%s", longText.c_str());
    LumetaReport::instance()->uninit();

    const std::vector<json> lines = spool();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["message"], std::string(1023, 'm'));
    const auto records = events();
    ASSERT_EQ(records.size(), 2u);
    // The closing & belongs to the next parameter and proves that the text ends after exactly 1023
    // characters, or 2047 below; a longer message would not match.
    EXPECT_NE(moduleText(records[0]).find("&message=" + std::string(1023, 'm') + "&"), std::string::npos);
    EXPECT_NE(moduleText(records[1]).find("&message=" + std::string(2047, 'm') + "&"), std::string::npos);
}

TEST_F(ReportTest, GameInfoAndExtraInfoNeedNoInit) {
    report_set_game_info("p-9", nullptr);
    report_add_extra_info("region", "eu");
    report_add_extra_info(nullptr, "v");  // ignored
    report_add_extra_info("k", nullptr);  // ignored
    report_init("pc");
    report_error(1, 2, 3, "with header");
    report_set_game_info(nullptr, nullptr);  // empty texts clear them

    const std::vector<json> lines = spool();
    // Guards the indexing below, which would be undefined on a shorter vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(withoutBookkeeping({lines[0], lines[1], lines[2]}),
              (std::vector<json>{headerCall("process_id", "p-9"), headerCall("thread_id", ""),
                                 headerCall("region", "eu")}));
    // The last report_set_game_info adds two header lines after the error, which leaves the error
    // third from the end.
    const json& error = lines[lines.size() - 3];
    ASSERT_EQ(error["call"], "CfVaultErrRpt");
    EXPECT_EQ(error["header"]["region"], "eu");
    EXPECT_EQ(error["header"]["process_id"], "proc-1");  // report_init's refresh came later
    EXPECT_EQ(error["header"]["thread_id"], "");
    EXPECT_EQ(withoutBookkeeping({lines[lines.size() - 2], lines.back()}),
              (std::vector<json>{headerCall("process_id", ""), headerCall("thread_id", "")}));
}

}  // namespace
