/*
 * Runs the region list against a scripted fake service and checks what reaches its readers: the
 * list, the notices, the log and the number of requests. Tests that pull script the answers, build
 * a list with short or special pauses, call refresh and then wait for a condition. Notices to the
 * receiver are queued, so they arrive only while spinUntil runs the event loop on the test's
 * thread. The table of malformed answers calls parseRegionJson directly and needs no thread.
 */
#include "morvacommon/regionlist/region_list.h"

#include "tests/peers/regionlist/fake_region_list.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using regionlist_peer::Answer;
using regionlist_peer::FakeRegionList;
using regionlist_peer::Zone;

// Generous: a bound for a busy machine, not a measure of speed.
constexpr int kWaitMs = 60000;

// Runs the event loop until `done` holds (false when the bound passed first).
bool spinUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds without running
    // any event. The 10 ms is an upper limit: processEvents returns sooner when nothing is
    // pending.
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// One "zoneId|name|host|port;" per region in list order, so a single comparison covers content,
// order and count; an empty list gives "".
std::string describe(const std::list<RegionEntry>& regions) {
    std::string text;
    for (const RegionEntry& r : regions)
        text += r.zoneId + "|" + r.name + "|" + r.proxyIp + "|" + std::to_string(r.proxyPort) + ";";
    return text;
}

class RegionListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fake.start()); }
    // The list is stopped first, which cuts a request or pause still under way. Its thread is then
    // gone before the fake stops and before cloudConfigOk, which a source reads through this, is
    // destroyed.
    void TearDown() override {
        if (list) list->stopRefresh();
        fake.stop();
    }

    // A list pointed at the fake; pauses in ms.
    RegionList& make(int firstPauseMs = 1, int maxPauseMs = 4, int requestTimeoutS = 10) {
        RegionList::Sources sources;
        const std::string base = fake.baseUrl();
        sources.baseUrl = [base] { return base; };
        sources.clientVersion = [] { return std::string("0.11.0.5238"); };
        // Read on the refresh thread when a pull starts, so a test has to set cloudConfigOk before
        // it calls refresh.
        sources.pullGlobalCloudConfig = [this] { return cloudConfigOk; };
        RegionList::Pacing pacing;
        pacing.firstPauseMs = firstPauseMs;
        pacing.maxPauseMs = maxPauseMs;
        pacing.requestTimeoutS = requestTimeoutS;
        list = std::make_unique<RegionList>(sources, pacing);
        list->setGameId("500001");
        return *list;
    }

    // Waits for the end of the first pull through the notice readers use.
    bool waitForFirstPull() {
        bool told = false;
        // The receiver lives on the test's thread, so the callback runs inside spinUntil and told
        // needs no lock.
        if (!list->callWhenFirstPullEnded(&receiver, [&told] { told = true; })) return false;
        return spinUntil([&told] { return told; });
    }

    // QCoreApplication keeps references to argc and argv, so they are members declared before app
    // and outlive it. list comes last and is therefore destroyed first, while app still exists.
    int argc = 1;
    char arg0[16] = "region_list";
    char* argv[2] = {arg0, nullptr};
    QCoreApplication app{argc, argv};
    QObject receiver;
    FakeRegionList fake;
    bool cloudConfigOk = true;
    std::unique_ptr<RegionList> list;
};

TEST_F(RegionListTest, ProxiesAreReadAsHostAndPortAndInvalidOnesSkipped) {
    test_support::LogCapture log;
    fake.script({Answer::zones({{"bare", "z1", "h"},
                                {"port", "z2", "a:1"},
                                {"zero", "z3", "a:0"},
                                {"big", "z4", "a:70000"},
                                {"letters", "z5", "a:x"},
                                {"two colons", "z6", "a:1:2"}})});
    RegionList& regions = make();
    regions.refresh();
    ASSERT_TRUE(waitForFirstPull());
    // Was: ports 0, 70000, 0 and 1 for the last four.
    EXPECT_EQ(describe(regions.getRegionList()), "z1|bare|h|20007;z2|port|a|1;");
    for (const char* zone : {"z3", "z4", "z5", "z6"})
        EXPECT_TRUE(log.has(std::string("parse region ") + zone + " failed")) << zone << "\n" << log.dump();
    // Four skipped elements do not make the answer a refused one, so no second request follows.
    EXPECT_EQ(fake.hits(), 1u);
}

struct ParseCase {
    const char* name;
    std::string answer;
    bool accepted;
    const char* list;  // after the call; the list held before was "old|old|o|1;"
};

TEST_F(RegionListTest, AnswersAreAcceptedOnlyWhenWellFormed) {
    const std::string good = R"({"name":"n","zoneId":"z","proxy":"p:2"})";
    // Refused answers must leave the old list, accepted ones must replace it. In "every element
    // invalid" the four elements fail at different checks: not an object, keys missing, a proxy
    // that is a number, and a proxy without a host. The answer is still accepted and empties the
    // list.
    const ParseCase cases[] = {
        {"empty answer", "", false, "old|old|o|1;"},
        {"not JSON", "{\"code\":0,", false, "old|old|o|1;"},
        {"not an object", "[1,2]", false, "old|old|o|1;"},
        {"no msg", R"({"code":0,"zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"error code", R"({"code":5,"msg":"busy","zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"error code as digits", R"({"code":"5","msg":"","zones":[)" + good + "]}", false, "old|old|o|1;"},
        // Were read as 0, so a broken answer passed for success.
        {"code of letters", R"({"code":"x","msg":"","zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"code empty text", R"({"code":"","msg":"","zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"code fraction", R"({"code":0.5,"msg":"","zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"code null", R"({"code":null,"msg":"","zones":[)" + good + "]}", false, "old|old|o|1;"},
        {"zones not an array", R"({"code":0,"msg":"","zones":{}})", false, "old|old|o|1;"},
        {"no region", R"({"code":0,"msg":"","zones":[]})", false, "old|old|o|1;"},
        {"code zero as digits", R"({"code":"0","msg":"","zones":[)" + good + "]}", true, "z|n|p|2;"},
        {"every element invalid",
         R"({"code":0,"msg":"","zones":[1,{"name":"n"},{"name":"n","zoneId":"z","proxy":5},)"
         R"({"name":"n","zoneId":"z","proxy":":9"}]})",
         true, ""},
        {"invalid among valid", R"({"code":0,"msg":"","zones":["s",)" + good + "]}", true, "z|n|p|2;"},
    };
    RegionList& regions = make();
    for (const ParseCase& c : cases) {
        // Puts the same known list back before each case, so a case cannot pass on what the one
        // before it left.
        ASSERT_TRUE(regions.parseRegionJson(R"({"code":0,"msg":"","zones":[{"name":"old","zoneId":"old",)"
                                            R"("proxy":"o:1"}]})"));
        EXPECT_EQ(regions.parseRegionJson(QByteArray::fromStdString(c.answer)), c.accepted) << c.name;
        EXPECT_EQ(describe(regions.getRegionList()), c.list) << c.name;
    }
}

TEST_F(RegionListTest, RefusedAnswersAreRetriedUntilOneIsAccepted) {
    test_support::LogCapture log;
    cloudConfigOk = false;
    // Six answers that have to be refused, each for a different reason, and a seventh that is
    // accepted: hence the seven hits below.
    fake.script({Answer::raw("0", "[]"), Answer::raw("5", R"([{"name":"n","zoneId":"z","proxy":"p"}])"),
                 Answer::raw("\"x\"", R"([{"name":"n","zoneId":"z","proxy":"p"}])"), Answer::status(500),
                 Answer::body(""), Answer::body("{not json"),
                 Answer::zones({{"East", "e1", "10.0.0.5:20008"}})});
    RegionList& regions = make();
    int emitted = 0;
    // A direct connection counts on the refresh thread itself. The signal comes before
    // endFirstPull queues the notice, so emitted has its final value once waitForFirstPull
    // returns.
    QObject::connect(
        &regions, &RegionList::toRefreshRegionList, &receiver, [&emitted] { ++emitted; },
        Qt::DirectConnection);
    EXPECT_FALSE(regions.firstPullEnded());
    regions.refresh();
    ASSERT_TRUE(waitForFirstPull());
    EXPECT_TRUE(regions.firstPullEnded());
    EXPECT_EQ(describe(regions.getRegionList()), "e1|East|10.0.0.5|20008;");
    EXPECT_EQ(fake.hits(), 7u);
    EXPECT_EQ(emitted, 1);
    // The cloud configuration's failure is logged; the region pull went on.
    EXPECT_TRUE(log.has("failed to pull the global game cloud config"));
    EXPECT_TRUE(log.has("refresh region list ok"));

    // The pull has ended; a second refresh does not pull again.
    regions.refresh();
    // Joins the refresh thread, so no request can still be on its way when the hits are read
    // again.
    regions.stopRefresh();
    EXPECT_EQ(fake.hits(), 7u);
}

TEST_F(RegionListTest, FailedAttemptsArePausedLongerEachTimeUpToTheBound) {
    fake.script({Answer::status(503)});
    // From 40 the pause doubles to 80 and 160; 160 is above half the maximum, so it stays there.
    // Six requests give the five gaps compared below.
    RegionList& regions = make(40, 160);
    regions.refresh();
    ASSERT_TRUE(fake.waitForHits(6, kWaitMs));
    regions.stopRefresh();
    const auto at = fake.arrivals();
    // Lower bounds only: a busy machine makes gaps longer, never shorter.
    const int wantedMs[] = {40, 80, 160, 160, 160};
    for (size_t i = 0; i < 5; ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count();
        EXPECT_GE(gap, wantedMs[i]) << "gap " << i;
    }
}

TEST_F(RegionListTest, AFailingServiceGetsAtMost999Requests) {
    fake.script({Answer::raw("5", "[]")});
    // A pause of 0 stays 0 when doubled, so the attempts follow each other without waiting.
    RegionList& regions = make(0, 0);
    regions.refresh();
    ASSERT_TRUE(waitForFirstPull());
    regions.stopRefresh();
    // Written as a number, so a change to kMaxAttempts shows up here.
    EXPECT_EQ(fake.hits(), 999u);
    EXPECT_TRUE(regions.getRegionList().empty());
}

TEST_F(RegionListTest, StopDuringAStalledRequestReturnsAndRefreshPullsAgain) {
    test_support::LogCapture log;
    fake.script({Answer::stalled(), Answer::zones({{"West", "w1", "w:7"}})});
    // No time limit on the request: only the stop can end it.
    RegionList& regions = make(1, 4, 0);
    regions.refresh();
    // Makes sure the request is in flight; an earlier stop could be caught by the check before the
    // request and would not show that a transfer is cut.
    ASSERT_TRUE(fake.waitForStalled(kWaitMs));
    regions.stopRefresh();
    EXPECT_EQ(fake.hits(), 1u);
    // A stop also ends the first pull, though it brought no list.
    EXPECT_TRUE(regions.firstPullEnded());
    EXPECT_TRUE(regions.getRegionList().empty());
    EXPECT_TRUE(log.has("user request region refresh thread exit")) << log.dump();
    fake.release();

    regions.refresh();
    // Polls the list instead of using waitForFirstPull: the first pull has already ended, so that
    // notice would come at once and say nothing about this second pull.
    ASSERT_TRUE(spinUntil([&] { return !regions.getRegionList().empty(); }));
    EXPECT_EQ(describe(regions.getRegionList()), "w1|West|w|7;");
    EXPECT_EQ(fake.hits(), 2u);
}

TEST_F(RegionListTest, StopDuringAPauseReturnsWithoutWaitingItOut) {
    fake.script({Answer::status(500)});
    // Ten minutes: a stop that waited the pause out would meet the test's time limit.
    RegionList& regions = make(600000, 600000);
    regions.refresh();
    // The hit shows only that the request arrived. The stop may meet the end of the request or the
    // pause after it, and has to return promptly from both.
    ASSERT_TRUE(fake.waitForHits(1, kWaitMs));
    regions.stopRefresh();
    EXPECT_EQ(fake.hits(), 1u);
    EXPECT_TRUE(regions.firstPullEnded());
}

TEST_F(RegionListTest, QueryValuesArriveEncoded) {
    fake.script({Answer::zones({{"n", "z", "p:1"}})});
    RegionList::Sources sources;
    const std::string base = fake.baseUrl();
    sources.baseUrl = [base] { return base; };
    sources.clientVersion = [] { return std::string("1.0 beta"); };
    sources.pullGlobalCloudConfig = [] { return true; };
    // Built by hand because make sets a version in which no character needs encoding.
    list = std::make_unique<RegionList>(sources, RegionList::Pacing());
    list->setGameId("a&b");
    list->refresh();
    ASSERT_TRUE(waitForFirstPull());
    ASSERT_EQ(fake.queries().size(), 1u);
    // '&' is 0x26 and the space 0x20, so they arrive as %26 and %20; digits, letters and '.' stay
    // as they are.
    EXPECT_EQ(fake.queries()[0], "gameid=a%26b&client_version=1.0%20beta");
}

TEST_F(RegionListTest, WaitersAreToldOnceOnTheirThreadAndGoneOnesSkipped) {
    fake.script({Answer::stalled(), Answer::zones({{"n", "z", "p:1"}})});
    RegionList& regions = make();
    int before = 0;
    int gone = 0;
    auto leaving = std::make_unique<QObject>();
    EXPECT_FALSE(regions.callWhenFirstPullEnded(nullptr, [] {}));
    EXPECT_FALSE(regions.callWhenFirstPullEnded(&receiver, nullptr));
    // Both waiters register before refresh, so they are served by the signal and not by the branch
    // for a pull that has already ended.
    ASSERT_TRUE(regions.callWhenFirstPullEnded(&receiver, [&] {
        EXPECT_EQ(QThread::currentThread(), app.thread());
        ++before;
    }));
    ASSERT_TRUE(regions.callWhenFirstPullEnded(leaving.get(), [&] { ++gone; }));
    regions.refresh();
    ASSERT_TRUE(fake.waitForStalled(kWaitMs));
    EXPECT_FALSE(regions.firstPullEnded());
    // Destroyed while the request is held, so Qt drops its connection before the signal is emitted
    // and gone stays 0.
    leaving.reset();
    fake.release();
    ASSERT_TRUE(spinUntil([&] { return before == 1; }));

    // Told at once (through the event loop) when the pull has already ended.
    int after = 0;
    ASSERT_TRUE(regions.callWhenFirstPullEnded(&receiver, [&] { ++after; }));
    // Still 0 although caller and receiver share a thread: the callback waits for the event loop.
    EXPECT_EQ(after, 0);
    ASSERT_TRUE(spinUntil([&] { return after == 1; }));
    // One more round of events gives a wrongly repeated callback the chance to run before the
    // counts are checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(gone, 0);
}

TEST_F(RegionListTest, WaitersAreBounded) {
    // refresh is not called, so the first pull does not end and all 64 registrations stay waiting;
    // the 65th is refused.
    RegionList& regions = make();
    for (size_t i = 0; i < RegionList::kMaxWaiters; ++i)
        ASSERT_TRUE(regions.callWhenFirstPullEnded(&receiver, [] {}));
    EXPECT_FALSE(regions.callWhenFirstPullEnded(&receiver, [] {}));
}

}  // namespace
