// The network-test state's work on results: the reuse rule for stored
// groups (the real settings store in a temporary folder, a fake clock), the
// client-address answer, the thresholds and the region choice.

#include "player/states/net_test_state_fixture_test_support.h"

namespace {

using namespace net_test_fixture;

using NetTestResults = NetTestStateFixture;

const std::string kAnswerOk =
    "{\"code\":0,\"country\":\"CN\",\"province\":\"Guangdong\",\"city\":\"Shenzhen\",\"district\":"
    "\"Nanshan\","
    "\"oper\":\"telecom\",\"ip\":\"10.1.2.3\"}";

// The three download figures are equal, so a test holds whichever of them the state compares. The
// upload figures are 7, a value that ChoiceEvents looks for in the reported event.
NetTestResult measured(const std::string& zone, int64_t latencyMs, int64_t downAvg) {
    NetTestResult r(region(zone, 1000));
    r.latency = latencyMs;
    r.dl_max = r.dl_min = r.dl_avg = downAvg;
    r.ul_max = r.ul_min = r.ul_avg = 7;
    return r;
}

// Keeps order and duplicates, so one comparison checks both which regions were taken and how they
// were ranked.
std::vector<std::string> zones(const std::vector<NetTestResult>& results) {
    std::vector<std::string> out;
    for (const NetTestResult& r : results) out.push_back(r.zoneId);
    return out;
}

class NetTestResultsTest : public NetTestResults {
protected:
    // The base set-up must come first, since the list and the state are built on its members. The
    // state is made but not entered: the tests below call its steps directly, with inputs they set
    // themselves.
    void SetUp() override {
        NetTestResults::SetUp();
        makeList(threeRegions());
        m_state = std::make_unique<RecordingNetTest>(&m_context, &m_dispatcher);
    }
    // The address of kAnswerOk, as an answer of the fake web API would give.
    void knowAddress() { ASSERT_TRUE(m_state->getCurrentNetAttrs(true, 0, kAnswerOk)); }
    void TearDown() override {
        // The state holds pointers to the fixture's context and dispatcher, so it goes before the
        // base takes those down.
        m_state.reset();
        NetTestResults::TearDown();
    }
};

// The age limit is inclusive: a group exactly at the limit is reused and one a millisecond older
// is not. A negative age, from a clock set back, also voids the group instead of counting as
// fresh.
TEST_F(NetTestResultsTest, StoredGroupAgeAndClock) {
    const struct {
        const char* name;
        int64_t offsetMs;  // now - stored time
        bool reused;
    } cases[] = {
        {"exactly 30 days old", StateNetTest::kStoredResultMaxAgeMs, true},
        {"1 ms older", StateNetTest::kStoredResultMaxAgeMs + 1, false},
        {"written just now", 0, true},
        {"time ahead of now", -1, false},
    };
    for (const auto& c : cases) {
        s_settings->clearNetTestResults();
        const int64_t written = storeGroup(0, "za");
        // The clock is placed relative to the time that was really written. With an offset of -1
        // the group lies one millisecond in the future.
        m_now = written + c.offsetMs;
        knowAddress();
        // The call does more than answer: on reuse it fills chosenResults, and on refusal it
        // empties the store. The next two checks cover these effects, so it must run before them.
        EXPECT_EQ(m_state->isNetTestNeeded(), !c.reused) << c.name << "\n" << m_log.dump();
        EXPECT_EQ(storedGroups(), c.reused ? 1 : 0) << c.name;
        EXPECT_EQ(m_state->chosenResults.size(), c.reused ? 1u : 0u) << c.name;
    }
}

TEST_F(NetTestResultsTest, ValidGroupsAreReusedInIndexOrderWithoutProxy) {
    storeGroup(0, "zc");
    // The clock stands at the second write, so neither group is ahead of now, which would void
    // them both.
    m_now = storeGroup(1, "za");
    knowAddress();
    ASSERT_FALSE(m_state->isNetTestNeeded()) << m_log.dump();
    // The order is that of the group indexes. An order by zone name would give za first.
    ASSERT_EQ(zones(m_state->chosenResults), (std::vector<std::string>{"zc", "za"}));
    for (const NetTestResult& r : m_state->chosenResults) {
        // A reused result carries no proxy address and takes its zone id as its name. That is
        // enough for the schedule request, which sends zone ids.
        EXPECT_EQ(r.proxyIp, "");
        EXPECT_EQ(r.proxyPort, 0);
        EXPECT_EQ(r.name, r.zoneId);
        EXPECT_EQ(r.latency, 30);
        EXPECT_EQ(r.dl_min, 20 * 1048576);
        EXPECT_EQ(r.ul_max, 1000);
    }
}

TEST_F(NetTestResultsTest, AnyFailingGroupOrChangedEnvironmentClearsAll) {
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"group 1 unlisted after a valid 0",
         [] {
             // Group 0 would be reused on its own. The empty chosenResults below shows that a
             // group already accepted is given up again when a later one fails.
             storeGroup(0, "za");
             storeGroup(1, "gone");
         }},
        {"another ip", [] { storeGroup(0, "za", "10.9.9.9"); }},
        {"net type 0", [] { storeGroup(0, "za", "10.1.2.3", 0); }},
        {"another net type", [] { storeGroup(0, "za", "10.1.2.3", 3); }},
        {"latency 0", [] { storeGroup(0, "za", "10.1.2.3", 2, 0); }},
        {"saved region differs",
         [] {
             // The group itself is valid. It fails because the region saved afterwards, zb, is not
             // the za it was measured for.
             storeGroup(0, "za");
             s_settings->setRegion(QStringLiteral("zb"));
         }},
    };
    for (const auto& c : cases) {
        s_settings->clearNetTestResults();
        // The last case saves a region, and one left over from an earlier case would make a group
        // fail for the wrong reason.
        s_settings->setRegion(QString());
        m_now = 0;
        c.arrange();
        // The clock is read after the groups are written. A stored time ahead of now would void
        // them too and hide the reason under test.
        m_now = time_ms();
        knowAddress();
        EXPECT_TRUE(m_state->isNetTestNeeded()) << c.name;
        EXPECT_EQ(storedGroups(), 0) << c.name;
        EXPECT_TRUE(m_state->chosenResults.empty()) << c.name;
    }
    // The stored and the current address stay out of the log.
    EXPECT_TRUE(m_log.has("net env is not the same")) << m_log.dump();
    EXPECT_TRUE(m_log.never("10.9.9.9"));
}

// The code field may be the integer 0 or the string "0". The JSON library numbers its types 2 for
// a string, 3 for an integer and 4 for a real, so 0.0 is refused by type although its value is
// zero.
TEST_F(NetTestResultsTest, ClientAddressAnswers) {
    const struct {
        const char* body;
        bool ok;
        const char* region;
        const char* logged;
    } cases[] = {
        {"{\"code\":\"0\",\"country\":\"A\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", true, "A", ""},
        {"{\"code\":0,\"country\":\"A\",\"province\":\"B\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", true, "AB",
         ""},
        {"{\"code\":0.0,\"country\":\"A\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", false, "",
         "code type is not 3 or 2, it's type is 4"},
        {"{\"code\":\"x\",\"country\":\"A\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", false, "",
         "is not a number"},
        {"{\"code\":7,\"country\":\"A\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", false, "",
         "json code is 7 rather than 0"},
        {"{\"country\":\"A\",\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", false, "", "code is not exist"},
        {"{\"code\":0,\"oper\":\"o\",\"ip\":\"1.1.1.1\"}", false, "", "region is not valid"},
        {"{\"code\":0,\"country\":\"A\",\"ip\":\"1.1.1.1\"}", false, "", "oper is not valid"},
        {"{\"code\":0,\"country\":\"A\",\"oper\":\"o\",\"ip\":5}", false, "", "ip is not valid"},
        {"not json", false, "", "json_loads failed"},
    };
    for (const auto& c : cases) {
        // Each row's text must come from its own answer, not from a row before it.
        m_log.clear();
        EXPECT_EQ(m_state->getCurrentNetAttrs(true, 0, c.body), c.ok) << c.body;
        // The region is the country and province joined, "A" and "B" giving "AB". A refused answer
        // leaves it empty: the row after "AB" expects "", and so does the row where just the ip is
        // wrong, so no half-read answer remains.
        EXPECT_EQ(m_state->netRegion, c.region) << c.body;
        // The net type does not come from the answer, as it is 2 after refused answers as well.
        EXPECT_EQ(m_state->netType, 2) << c.body;
        if (*c.logged) {
            EXPECT_TRUE(m_log.has(c.logged)) << c.body << "\n" << m_log.dump();
        }
        // A refused answer is logged with its reason but without the client's address.
        if (!c.ok) {
            EXPECT_TRUE(m_log.never("1.1.1.1")) << c.body << "\n" << m_log.dump();
        }
    }
    // Emptied so that the comparison holds just what the failed request reports. Its code, 28,
    // must come through as the sub code.
    m_services.errors.clear();
    EXPECT_FALSE(m_state->getCurrentNetAttrs(false, 28, ""));
    EXPECT_EQ(m_services.errors,
              (std::vector<state_test::ErrorReport>{{2, 203, 28, "network access failed. see sub code."}}));
}

// Both limits are inclusive. 10 Mbps becomes 10 * 1048576 = 10485760, so that download passes and
// 10485759 fails, and 80 ms passes where 81 fails. Configured values of 0 or 1000 give way to the
// defaults, 5 * 1048576 = 5242880 and 50 ms.
TEST_F(NetTestResultsTest, Thresholds) {
    const struct {
        uint32_t minMbps, maxMs;
        int64_t latency, download;
        bool passed;
        int64_t expectedMin, expectedMax;
    } cases[] = {
        {10, 80, 80, 10485760, true, 10485760, 80},    {10, 80, 80, 10485759, false, 10485760, 80},
        {10, 80, 81, 10485760, false, 10485760, 80},   {0, 0, 50, 5242880, true, 5242880, 50},
        {1000, 1000, 51, 5242880, false, 5242880, 50}, {1000, 1000, 50, 5242879, false, 5242880, 50},
    };
    for (const auto& c : cases) {
        m_thresholds->minMbps = c.minMbps;
        m_thresholds->maxMs = c.maxMs;
        // Zeroed for each row, so the checks below prove that the limits are written on failure
        // too. The failure page needs them.
        int64_t minDownload = 0, maxLatency = 0;
        EXPECT_EQ(m_state->isSpeedTestPassed(measured("za", c.latency, c.download), minDownload, maxLatency),
                  c.passed)
            << c.minMbps << " " << c.latency << " " << c.download;
        EXPECT_EQ(minDownload, c.expectedMin);
        EXPECT_EQ(maxLatency, c.expectedMax);
    }
    // Without a cloud configuration: the defaults.
    m_context.setGameCloudConfig(nullptr);
    int64_t minDownload = 0, maxLatency = 0;
    EXPECT_TRUE(m_state->isSpeedTestPassed(measured("za", 50, 5242880), minDownload, maxLatency));
    EXPECT_EQ(minDownload, 5242880);
    EXPECT_EQ(maxLatency, 50);
}

// Regions that pass are ranked by lower latency, then by higher download, and a full tie keeps the
// measured order. In the second row zb wins with 20 ms against 30 ms although za has twice its
// download. A region that fails is left out.
TEST_F(NetTestResultsTest, ChoiceOrders) {
    const struct {
        const char* name;
        std::vector<NetTestResult> measuredInOrder;
        std::vector<std::string> chosen;
    } cases[] = {
        {"download 10 then 20", {measured("za", 20, 10 << 20), measured("zb", 20, 20 << 20)}, {"zb", "za"}},
        {"both pass, latency 30 and 20",
         {measured("za", 30, 20 << 20), measured("zb", 20, 10 << 20)},
         {"zb", "za"}},
        {"equal latency: higher download first",
         {measured("za", 20, 10 << 20), measured("zb", 20, 30 << 20)},
         {"zb", "za"}},
        {"full tie keeps the measured order",
         {measured("za", 20, 10 << 20), measured("zb", 20, 10 << 20)},
         {"za", "zb"}},
        {"first fails, second passes", {measured("za", 90, 20 << 20), measured("zb", 20, 10 << 20)}, {"zb"}},
    };
    for (const auto& c : cases) {
        s_settings->clearNetTestResults();
        knowAddress();
        // Storing needs both a test that ran and a known address, so each case sets up the two
        // before the choice is made.
        m_state->testsStarted = true;
        m_state->chosenResults.clear();
        m_state->bandwidthResults.assign(c.measuredInOrder.begin(), c.measuredInOrder.end());
        ASSERT_TRUE(m_state->onBeforeStartSchedule()) << c.name;
        EXPECT_EQ(zones(m_state->chosenResults), c.chosen) << c.name;
        // Stored as groups 0, 1, ... in the final order.
        ASSERT_EQ(storedGroups(), static_cast<int>(c.chosen.size())) << c.name;
        std::string zone;
        // Null is passed for the figures this test does not look at.
        s_settings->getLastNetTestResult(0, nullptr, nullptr, nullptr, nullptr, nullptr, &zone, nullptr,
                                         nullptr, nullptr);
        EXPECT_EQ(zone, c.chosen[0]) << c.name;
    }
}

TEST_F(NetTestResultsTest, NothingIsStoredUnlessTheTestRanAndTheAddressIsKnown) {
    for (bool started : {false, true}) {
        s_settings->clearNetTestResults();
        // The first round knows the address but ran no test. The second ran the test, but its
        // failed request must also drop the address the first round learned, or the result would
        // be stored.
        m_state->getCurrentNetAttrs(!started, 0, kAnswerOk);  // known only when the test ran
        m_state->testsStarted = started;
        m_state->chosenResults.clear();
        m_state->bandwidthResults = {measured("za", 20, 20 << 20)};
        // The schedule still starts in both rounds: storing is a side effect and not a condition
        // for playing.
        ASSERT_TRUE(m_state->onBeforeStartSchedule());
        EXPECT_EQ(storedGroups(), 0) << started;
    }
}

TEST_F(NetTestResultsTest, EveryRegionFailingShowsTheBestFiguresAndTheLastThresholds) {
    m_thresholds->minMbps = 10;
    m_thresholds->maxMs = 80;
    // Both regions miss both limits. 3 << 20 is 3 Mbps and 4 << 20 is 4 Mbps, each under 10, and
    // 90 ms and 85 ms are each over 80.
    m_state->bandwidthResults = {measured("za", 90, 3 << 20), measured("zb", 85, 4 << 20)};
    EXPECT_FALSE(m_state->onBeforeStartSchedule());
    const Ui_NetTestDialog& ui = m_state->dialog()->form();
    EXPECT_TRUE(ui.content_testing_failed->isVisible());
    // zb was ranked first (more download): its 4 Mbps and 85 ms against
    // the 10 Mbps and 80 ms of the last region that failed.
    const QString text = ui.descLabel->text() + ui.desc2Label->text();
    // The measured speed has one decimal and the limit has none, so the two cannot be taken for
    // each other in the joined text.
    EXPECT_TRUE(text.contains(QStringLiteral("4.0Mbps"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("85ms"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("10Mbps"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("80ms"))) << text.toStdString();
    EXPECT_TRUE(m_log.has("speed test failed"));
}

TEST_F(NetTestResultsTest, ChoiceEvents) {
    EXPECT_FALSE(m_state->onBeforeStartSchedule());  // nothing measured
    m_state->bandwidthResults = {measured("za", 90, 20 << 20)};
    EXPECT_FALSE(m_state->onBeforeStartSchedule());  // measured, over the latency
    const auto& r = m_services.report;
    ASSERT_EQ(r.events,
              (std::vector<std::string>{"EVENT_USER_SPEED_TEST_NO_REGION_TO_USE", "EVENT_USER_SPEED_TEST",
                                        "EVENT_USER_SPEED_TEST_NO_REGION_TO_USE"}));
    // The value tells whether anything was measured, not whether a region passed: it is "0" with
    // no results and "1" with one that failed the latency limit.
    EXPECT_EQ(r.parameters[0].at("have_test_ok_region"), "0");
    EXPECT_EQ(r.parameters[2].at("have_test_ok_region"), "1");
    // Figures are sent as decimal text, 20 << 20 becoming "20971520". The event for the measured
    // region comes before the one saying that none can be used.
    const std::map<std::string, std::string> expected = {{"game_id", ""},
                                                         {"zone", "za"},
                                                         {"latency", "90"},
                                                         {"download_max", "20971520"},
                                                         {"download_min", "20971520"},
                                                         {"download_avg", "20971520"},
                                                         {"upload_max", "7"},
                                                         {"upload_min", "7"},
                                                         {"upload_avg", "7"}};
    EXPECT_EQ(r.parameters[1], expected);
}

}  // namespace
