/*
 * Drives the module through IReport and the plain functions and compares what the test collector
 * received with the expected text. Nearly all the tests follow one path: set facts, open, report,
 * close, then read the records. The closing matters, because uninit returns only after the queue
 * has been sent, so the records can be read without sleeping or polling. m_facts supplies the
 * machine facts, m_collector keeps the requests, and expectedText builds the module's whole text
 * from the game id, the headers and the caller's tail.
 */
#include "gamelink/report/events/lumeta_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gamelink/report/events/events_test_support.h"

namespace {

using cg::client::report::IReport;
using cg::client::report::LumetaReport;
using events_test::expectedText;
using events_test::moduleText;

// report() returns the process-wide object, so whatever uninit does not clear, such as the game
// id, outlives a test unless it is reset.
class LumetaReportTest : public events_test::EventsTest {
protected:
    IReport* report() { return LumetaReport::instance(); }
};

// Headers and parameters are given in reverse order on purpose: "zeta" before "alpha" and "b"
// before "a" must come out sorted by key.
TEST_F(LumetaReportTest, ParameterTextCarriesFactsHeadersAndParametersInOrder) {
    report()->init(0);
    report()->setGameId("g-1");
    report()->setCommonHeader("zeta", "last");
    report()->setCommonHeader("alpha", "first");
    report()->report("EVENT_X", {{"b", "2"}, {"a", "1"}});
    report()->uninit();

    const auto requests = m_collector.requests();
    ASSERT_FALSE(requests.empty());
    // Only the last request is looked at, since a launch event may come before it when this test
    // is the first to open the module.
    const collector_peer::CollectedRequest& last = requests.back();
    ASSERT_EQ(last.records.size(), 1u);
    EXPECT_EQ(last.records[0].eventName, "EVENT_X");
    EXPECT_EQ(moduleText(last.records[0]), expectedText("g-1", "&alpha=first&zeta=last", "&a=1&b=2"));
    // The collector client got the facts and the settings at the opening.
    EXPECT_EQ(last.records[0].params.substr(0, last.records[0].params.find("&lumeta_report_version")),
              "A1=user-1&A3=dev-1&A9=Acme&A10=Model+X&A23=beta&A67=morva");
    EXPECT_EQ(last.package.appKey, events_test::kAppKey);
    EXPECT_EQ(last.package.appVersion, "5.6.7");
    EXPECT_EQ(last.package.model, "Model X");
    EXPECT_EQ(last.package.osText, "Debian 12 64bit");
    // Searched for among all the headers, so the test does not depend on their order.
    EXPECT_NE(std::find(last.headers.begin(), last.headers.end(),
                        std::make_pair(std::string("lum_key"), events_test::kWrappedKey)),
              last.headers.end());
}

// A value holding "&" or "=" must not add, split or override pairs: each
// inserted key and value is form-encoded, as the collector decodes it.
TEST_F(LumetaReportTest, InsertedValuesCannotAddParameters) {
    // Set before init because the device id is used twice: in the collector's own fields, copied
    // at the opening, and in the module's "morva_device_id".
    m_facts.deviceId = "d&A1=forged";
    report()->init(0);
    report()->setGameId("g=1&x");
    report()->setCommonHeader("h&k", "v 1%");
    report()->report("EVENT_X", {{"k=", "v&A1=evil\nline"}});
    report()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    const std::string text = moduleText(records[0]);
    EXPECT_NE(text.find("&morva_device_id=d%26A1%3Dforged&"), std::string::npos) << text;
    EXPECT_NE(text.find("&morva_game_id=g%3D1%26x&"), std::string::npos) << text;
    EXPECT_NE(text.find("&h%26k=v+1%25&"), std::string::npos) << text;
    // A55 is the last machine pair, so everything after its value is the caller's part. The
    // newline must arrive as "%0A" and the "=" in the key as "%3D".
    EXPECT_EQ(text.substr(text.rfind("&A55=")), "&A55=Acme+CPU&k%3D=v%26A1%3Devil%0Aline");
    // Counts "A1=" only where a pair begins, at position 0 or after "&". An unencoded
    // "d&A1=forged" would raise the count above 2; encoded, it reads "A1%3D" and does not match.
    size_t userPairs = 0;
    for (size_t at = records[0].params.find("A1="); at != std::string::npos;
         at = records[0].params.find("A1=", at + 1))
        if (at == 0 || records[0].params[at - 1] == '&') ++userPairs;
    EXPECT_EQ(userPairs, 2u);  // the collector's own A1 and the module's A1
}

// The last case repeats a key the module writes itself: the text is not parsed, so the caller's
// pair is simply added at the end.
TEST_F(LumetaReportTest, PlainCallerTextIsAppendedAsGiven) {
    struct Case {
        const char* parameters;
        const char* tail;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"x=1", "&x=1"},
        {"&x=1&y=a b", "&x=1&y=a b"},  // no second "&", nothing encoded
        {"lumeta_report_version=9", "&lumeta_report_version=9"},
    };
    report()->init(0);
    for (const Case& c : cases) lumeta_report("EVENT_PLAIN", c.parameters);
    report()->uninit();

    const auto records = events();
    // ASSERT rather than EXPECT, because the loop below indexes both lists and must not run past
    // the shorter one.
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].tail);
        EXPECT_EQ(moduleText(records[i]), expectedText("", "", cases[i].tail));
    }
}

// The tails are in key order, not argument order: "morva_event_code" precedes "morva_event_id"
// although the id is passed first. Numbers are decimal with their sign, as -2 shows.
TEST_F(LumetaReportTest, InterfaceOperationsNameTheirParameters) {
    report()->init(0);
    report()->setCommonHeader("empty_value", "");  // ignored
    report()->setCommonHeader("", "no key");       // ignored
    // Goes through the plain function, as a std::string argument cannot carry a null.
    lumeta_set_common_header("null", nullptr);     // ignored
    report()->reportCommon(21000, -2, "thread 7", "dump.zip");
    report()->reportErrorCode(4, 7, 60601, 0, "upload failed");
    report()->reportRaw("EVENT_RAW");
    report()->report("EVENT_EMPTY", {});
    report()->uninit();

    struct Expected {
        const char* event;
        const char* tail;
    } expected[] = {
        {"EVENT_COMMON",
         "&morva_event_code=-2&morva_event_data=thread+7&morva_event_ext=dump.zip&morva_event_id=21000"},
        {"EVENT_ERROR_CODE", "&code=60601&message=upload+failed&module=4&sub_code=0&sub_module=7"},
        {"EVENT_RAW", ""},
        {"EVENT_EMPTY", ""},
    };
    const auto records = events();
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].event);
        EXPECT_EQ(records[i].eventName, expected[i].event);
        EXPECT_EQ(moduleText(records[i]), expectedText("", "", expected[i].tail));
    }
}

// Besides the two named types, 0 and 4 cover the values just outside them, which must both read
// "unknown".
TEST_F(LumetaReportTest, NetworkTypeNamesTheConnection) {
    struct Case {
        int32_t netType;
        const char* a33;
    } cases[] = {{2, "ethernet"}, {3, "wifi"}, {0, "unknown"}, {4, "unknown"}};
    report()->init(0);
    for (const Case& c : cases) {
        // Changed while earlier events may still be queued. This works because each text is built
        // inside reportRaw, on this thread; built at sending time, events could show a later type.
        m_facts.netType = c.netType;
        report()->reportRaw("EVENT_NET");
    }
    report()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string text = moduleText(records[i]);
        // The closing "&" makes the whole value match, so 2 would not be found in 21.
        EXPECT_NE(text.find("&morva_net_type=" + std::to_string(cases[i].netType) + "&"), std::string::npos);
        EXPECT_NE(text.find(std::string("&A33=") + cases[i].a33 + "&"), std::string::npos) << text;
    }
}

// The two markers show that the module did send while it was open, so the missing names were
// really refused and not just lost with everything else.
TEST_F(LumetaReportTest, NothingIsQueuedWithoutANameOrWhileClosed) {
    // An event reported before the opening must not be kept and sent later, so init has to leave
    // this one out.
    lumeta_report("EVENT_BEFORE_INIT", "x=1");
    report()->report("EVENT_BEFORE_INIT", {{"a", "1"}});
    report()->init(0);
    lumeta_report(nullptr, "x=1");
    lumeta_report("", "x=1");
    report()->report("", {{"a", "1"}});
    report()->reportRaw("EVENT_MARKER");
    report()->uninit();
    lumeta_report("EVENT_AFTER_UNINIT", nullptr);
    report()->init(0);
    report()->reportRaw("EVENT_MARKER_2");
    report()->uninit();

    EXPECT_EQ(eventNames(), (std::vector<std::string>{"EVENT_MARKER", "EVENT_MARKER_2"}));
}

// Each event carries its index, so a lost, doubled or swapped event shows up as a wrong "i" at its
// position.
TEST_F(LumetaReportTest, ClosingSendsEverythingStillQueuedInOrder) {
    constexpr int kEvents = 25;
    report()->init(0);
    for (int i = 0; i < kEvents; ++i) report()->report("EVENT_SEQ", {{"i", std::to_string(i)}});
    report()->uninit();  // most are still queued here

    const auto records = events();
    ASSERT_EQ(records.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(moduleText(records[i]), expectedText("", "", "&i=" + std::to_string(i)));
}

// Threads may interleave in any way, so order is checked only within one reporter, which the event
// name identifies. The total must be 4 * 10 = 40.
TEST_F(LumetaReportTest, ConcurrentReportersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    report()->init(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                report()->report("EVENT_T" + std::to_string(t), {{"i", std::to_string(i)}});
        });
    // All reporters must be done before uninit, or their late events would be refused by the
    // closed module.
    for (std::thread& thread : threads) thread.join();
    report()->uninit();

    std::map<std::string, int> next;  // per reporter, the index expected next
    const auto records = events();
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
    for (const lumeta::EventRecord& record : records) {
        // The map creates a missing entry as 0, the first index each reporter sends.
        int& expected = next[record.eventName];
        EXPECT_EQ(moduleText(record), expectedText("", "", "&i=" + std::to_string(expected)));
        ++expected;
    }
}

// Opens and closes twice in one process, with a repeated init and a repeated uninit between, and
// expects each event exactly once.
TEST_F(LumetaReportTest, ReopeningWorksAndTheLaunchEventGoesOnce) {
    report()->init(0);
    report()->reportRaw("EVENT_FIRST");
    report()->init(0);  // open already: changes nothing
    report()->uninit();
    report()->uninit();  // closed already
    report()->init(0);
    report()->reportRaw("EVENT_SECOND");
    report()->uninit();

    EXPECT_EQ(eventNames(), (std::vector<std::string>{"EVENT_FIRST", "EVENT_SECOND"}));
    size_t launches = 0;
    // A request without records is skipped first, because records[0] must exist to be read.
    for (const auto& request : m_collector.requests())
        if (!request.records.empty() && request.records[0].eventName == events_test::kLaunchEvent) ++launches;
    EXPECT_LE(launches, 1u);  // once per process, by whichever test opened first
}

TEST_F(LumetaReportTest, SysInfoCarriesTheMachineFacts) {
    report()->init(0);
    report()->reportSysInfo();
    report()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eventName, "EVENT_SYSINFO");
    // Here the memory stays in bytes and the resolution is written with "x", while the module's
    // A15 is in MiB and its A17 uses "*".
    EXPECT_EQ(
        moduleText(records[0]),
        expectedText("", "",
                     "&sys_ac_line=1&sys_battery=0&sys_cpu=Acme+CPU&sys_dpi=96&sys_dwm=1&sys_gpu=Acme+GPU"
                     "&sys_mem=17179869184&sys_os=Debian+12+64bit&sys_refresh_rate=60"
                     "&sys_resolution=1920x1080&sys_resolution_max=3840x2160"));
}

// The second point has no "lRssi". If the parameters of the first were reused for it, "-40" would
// show up in the second event.
TEST_F(LumetaReportTest, EachAccessPointIsReportedWithOnlyItsOwnProperties) {
    m_facts.routerInfo = {
        {"0a0b0c0d0e0f", {{"dot11Ssid", "home"}, {"lRssi", "-40"}}},
        {"1a1b1c1d1e1f", {{"dot11Ssid", "cafe"}}},
    };
    report()->init(0);
    report()->reportRouterInfo();
    m_facts.routerInfo.clear();
    report()->reportRouterInfo();  // no access point: no event
    // The marker must be the third record: two access points gave two events and the call with an
    // empty list gave none.
    report()->reportRaw("EVENT_MARKER");
    report()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].eventName, "EVENT_ROUTERINFO");
    // "MAC" comes first because upper-case letters sort before lower-case ones in the map's byte
    // order.
    EXPECT_EQ(moduleText(records[0]), expectedText("", "", "&MAC=0a0b0c0d0e0f&dot11Ssid=home&lRssi=-40"));
    EXPECT_EQ(records[1].eventName, "EVENT_ROUTERINFO");
    EXPECT_EQ(moduleText(records[1]), expectedText("", "", "&MAC=1a1b1c1d1e1f&dot11Ssid=cafe"));
    EXPECT_EQ(records[2].eventName, "EVENT_MARKER");
}

// The stale header must be missing from the first event, and "h" from the event of the second
// opening.
TEST_F(LumetaReportTest, CommonHeadersAreClearedWhenTheModuleOpensAndCloses) {
    lumeta_set_common_header("stale", "before");  // cleared by the opening
    report()->init(0);
    report()->setCommonHeader("h", "1");
    report()->reportRaw("EVENT_A");
    report()->uninit();
    report()->init(0);
    report()->reportRaw("EVENT_B");
    report()->uninit();

    const auto records = events();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(moduleText(records[0]), expectedText("", "&h=1", ""));
    EXPECT_EQ(moduleText(records[1]), expectedText("", "", ""));
}

// Event records are stamped with the client clock, whose base the server
// time sets. The only test of this process that moves the base.
TEST_F(LumetaReportTest, ServerTimeSetsTheClockBase) {
    constexpr int64_t kServerMs = 1700000000000;  // Nov 2023
    // The order matters: the first step needs a clock whose base has not been set, and the later
    // ones check that the base from step two survives. The last time is 9223372036854775 ms, above
    // the accepted limit of 9223372036854 ms.
    struct Step {
        int64_t serverMs;
        bool nearServerTime;
    } steps[] = {
        {0, false},  // no base yet: the steady clock, far below
        {kServerMs, true},
        {0, true},                                           // 0 leaves the base as it is
        {-5, true},                                          // so does a negative time
        {std::numeric_limits<int64_t>::max() / 1000, true},  // ns would not fit 64 bits: ignored
    };
    for (const Step& step : steps) {
        // Each step opens the module anew, because init on an open module returns before it looks
        // at the time.
        report()->init(step.serverMs);
        report()->reportRaw("EVENT_CLOCK");
        report()->uninit();
    }
    const auto records = events();
    ASSERT_EQ(records.size(), std::size(steps));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].nearServerTime) {
            EXPECT_GE(records[i].createdMs, kServerMs);
            // The clock runs on from the base, so later steps read somewhat more than kServerMs;
            // 600000 ms leaves ten minutes for the whole test.
            EXPECT_LT(records[i].createdMs, kServerMs + 600000);
        } else {
            EXPECT_LT(records[i].createdMs, kServerMs / 2);
        }
    }
}

}  // namespace
