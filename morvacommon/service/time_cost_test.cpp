/*
 * Checks how TimeCost turns stamps and the reached step into event parameters, and that each
 * report call sends one event. Tests that look at the sending pass a RecordingReport, which keeps
 * the events in memory; the others pass null and call timeCostParameters directly, so the fallback
 * report is not used. Apart from the singleton test, the records are locals built anew for each
 * test or table row, so no stamp carries over.
 */
#include "morvacommon/service/time_cost.h"

#include "gamelink/report/events/lumeta_report.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Parameters = std::map<std::string, std::string>;

// Keeps the events in call order so a test can look at them afterwards. TimeCost holds only its
// address, so a test declares it before the record that uses it.
class RecordingReport : public cg::client::report::IReport {
public:
    void init(int64_t) override {}
    void setGameId(const std::string&) override {}
    void setCommonHeader(const std::string&, const std::string&) override {}
    void report(const std::string& event, const Parameters& parameters) override {
        events.emplace_back(event, parameters);
    }
    void reportRaw(const std::string&) override {}
    void reportCommon(int, int, const std::string&, const std::string&) override {}
    void reportErrorCode(int, int, int, int, const std::string&) override {}
    void reportSysInfo() override {}
    void reportRouterInfo() override {}
    void uninit() override {}

    std::vector<std::pair<std::string, Parameters>> events;
};

// Stamps every step i with begin = base + 1000 * i and end = begin + length[i].
void stampAll(TimeCost& cost, int64_t base, const int64_t (&length)[6]) {
    // With base 5000, step 2 of length 4 begins at 7000 and ends at 7004. The base must be above
    // 0, or the start-up would begin at 0 and count as not stamped.
    auto begin = [&](int i) { return base + 1000 * i; };
    auto end = [&](int i) { return base + 1000 * i + length[i]; };
    cost.setStartupBegin(begin(0));
    cost.setStartupEnd(end(0));
    cost.setLoginBegin(begin(1));
    cost.setLoginEnd(end(1));
    cost.setEnvCheckBegin(begin(2));
    cost.setEnvCheckEnd(end(2));
    cost.setNetTestBegin(begin(3));
    cost.setNetTestEnd(end(3));
    cost.setQueueBegin(begin(4));
    cost.setQueueEnd(end(4));
    cost.setGameStartupBegin(begin(5));
    cost.setGameStartupEnd(end(5));
}

TEST(TimeCost, RoadThatFailedInTheNetworkTest) {
    RecordingReport report;
    TimeCost cost(&report);
    cost.setGameId("1001");
    cost.setStartupBegin(10000);
    cost.setStartupEnd(10500);
    cost.setLoginBegin(10500);
    cost.setLoginEnd(10600);
    cost.setEnvCheckBegin(10600);
    cost.setEnvCheckEnd(10900);
    cost.setEnvCheckState(true);
    // The network test begins but gets no end stamp, so it lasts 0 although step 3 was reached.
    // The total is 500 + 100 + 300 = 900.
    cost.setNetTestBegin(10900);
    cost.setStep(3);
    cost.reportTimeCostBeforeGame(true);

    ASSERT_EQ(report.events.size(), 1u);
    EXPECT_EQ(report.events[0].first, "EVENT_CLIENT_TIMECOST_BEFORE_GAME");
    const Parameters expected = {
        {"game_id", "1001"},       {"client_step", "3"},    {"client_has_error", "1"},
        {"time_total", "900"},     {"time_startup", "500"}, {"time_login", "100"},
        {"time_envcheck", "300"},  {"time_nettest", "0"},   {"time_queue", "0"},
        {"time_gamestartup", "0"}, {"state_envcheck", "0"}, {"state_nettest", "0"}};
    EXPECT_EQ(report.events[0].second, expected);
}

TEST(TimeCost, StepDecidesWhichStampedDurationsCount) {
    // Powers of two let a total tell which steps are in it: 31 is 1 + 2 + 4 + 8 + 16, everything
    // but the game start-up.
    const int64_t length[6] = {1, 2, 4, 8, 16, 32};
    struct Case {
        int step;
        const char* total;
        const char* gameStartup;
    };
    // Steps -1 and 6 lie outside the six steps: the sum stops at the start-up or at all six, while
    // client_step still shows the number as set.
    const Case cases[] = {
        {-1, "1", "0"}, {0, "1", "0"},   {1, "3", "0"},   {2, "7", "0"},
        {4, "31", "0"}, {5, "63", "32"}, {6, "63", "32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        TimeCost cost(nullptr);
        stampAll(cost, 5000, length);
        cost.setStep(c.step);
        Parameters p = cost.timeCostParameters(false);
        EXPECT_EQ(p["time_total"], c.total);
        EXPECT_EQ(p["time_gamestartup"], c.gameStartup);
        EXPECT_EQ(p["client_step"], std::to_string(c.step));
        EXPECT_EQ(p["time_startup"], "1");
    }
}

TEST(TimeCost, MissingOrOutOfOrderStampsCountZero) {
    struct Case {
        const char* name;
        int64_t begin, end;
        const char* login;
    };
    const Case cases[] = {
        {"ordered", 100, 250, "150"},        {"never ended", 100, 0, "0"},
        {"end equals begin", 100, 100, "0"}, {"end before begin", 300, 100, "0"},
        {"begin cleared", 0, 100, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeCost cost(nullptr);
        // Without step 1 the login would not count, and even the ordered case would give 0. No
        // other step is stamped, so the total must equal the login time.
        cost.setStep(1);
        cost.setLoginBegin(c.begin);
        cost.setLoginEnd(c.end);
        Parameters p = cost.timeCostParameters(false);
        EXPECT_EQ(p["time_login"], c.login);
        EXPECT_EQ(p["time_total"], c.login);
    }
}

TEST(TimeCost, FreshRecordAndRepeatedReports) {
    RecordingReport report;
    TimeCost cost(&report);
    // Sent before any setter runs, so the first event shows the defaults; state_envcheck is "1"
    // because no check has been marked as passed.
    cost.reportTimeCostBeforeGame(false);
    cost.setNetTestState(2);
    cost.setStep(1);
    // 1 is the smallest begin that counts as a stamp; 41 - 1 gives the 40 expected below.
    cost.setStartupBegin(1);
    cost.setStartupEnd(41);
    cost.reportTimeCostBeforeGame(false);

    ASSERT_EQ(report.events.size(), 2u);
    Parameters first = report.events[0].second;
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first["game_id"], "");
    EXPECT_EQ(first["client_step"], "0");
    EXPECT_EQ(first["client_has_error"], "0");
    EXPECT_EQ(first["time_total"], "0");
    EXPECT_EQ(first["state_envcheck"], "1");
    EXPECT_EQ(first["state_nettest"], "0");
    Parameters second = report.events[1].second;
    EXPECT_EQ(second["client_step"], "1");
    EXPECT_EQ(second["time_total"], "40");
    EXPECT_EQ(second["state_nettest"], "2");
}

TEST(TimeCost, ProcessRecordIsOne) {
    EXPECT_EQ(Singleton<TimeCost>::instance(), Singleton<TimeCost>::instance());
}

}  // namespace
