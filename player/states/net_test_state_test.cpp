// The network-test state on a private Xvfb: the real dialog and error
// pages, a real region list pulled over loopback, the fake web API for the
// client address, scripted client-core tests, and one run each with the
// real latency and bandwidth tests.

#include "player/states/net_test_state_fixture_test_support.h"

#include "tests/peers/speedtest/speedtest_peer.h"
#include "tests/support/loopback_ports.h"

#include <QCoreApplication>

namespace {

using namespace net_test_fixture;
using net_test_scripted::download;
using net_test_scripted::error;
using net_test_scripted::latency;
using net_test_scripted::noStart;

using NetTestState = NetTestStateFixture;

// Zone ids in ranked order, so that one comparison checks both the selection and the ranking.
std::vector<std::string> zones(const std::vector<NetTestResult>& results) {
    std::vector<std::string> out;
    for (const NetTestResult& r : results) out.push_back(r.zoneId);
    return out;
}

// Two of three candidates go on to the bandwidth test. With latencies of 40, 20 and 20, za drops
// out, and the tie leaves zb before zc as they stand in the list.
TEST_F(NetTestState, TiedLatenciesKeepTheirOrderAndTheSlowestGetsNoBandwidthTest) {
    const auto list = threeRegions();
    makeList(list);
    m_tests.setLatency(target(list[0]), latency(40));
    m_tests.setLatency(target(list[1]), latency(20));
    m_tests.setLatency(target(list[2]), latency(20));
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    // Three candidates: 10 s and 1 s each.
    ASSERT_EQ(m_animations->size(), 1);
    EXPECT_EQ(m_animations->at(0).at(1).toInt(), 13000);
    // The latency tests run in list order; sorting comes after the last of them.
    EXPECT_EQ(m_tests.latencyStarts(),
              (std::vector<std::string>{target(list[0]), target(list[1]), target(list[2])}));
    EXPECT_EQ(m_tests.bandwidthStarts(), (std::vector<std::string>{target(list[1]), target(list[2])}));
    EXPECT_EQ(zones(m_state->schedules.at(0)), (std::vector<std::string>{"zb", "zc"}));
    EXPECT_TRUE(m_state->started());
    EXPECT_TRUE(pageCodes().empty());
}

TEST_F(NetTestState, CandidateThatCannotStartIsDroppedInTheSameCall) {
    const auto list = threeRegions();
    makeList(list);
    m_versionType = 3;  // straight to the tests, inside Enter
    // A test that refuses to start delivers no result later, so the state has to move to the next
    // candidate by itself.
    m_tests.setLatency(target(list[0]), noStart());
    enter();
    // Nothing has run on the event loop yet: the second was started at once.
    EXPECT_EQ(m_tests.latencyStarts(), std::vector<std::string>{target(list[1])});
    // The address belongs to the first region. It is missing from the recorded starts above
    // because its test never began.
    EXPECT_TRUE(m_log.has("start test failed for 127.0.0.1:1001")) << m_log.dump();
    ASSERT_TRUE(waitForSchedule());
    EXPECT_EQ(zones(m_state->schedules.at(0)), (std::vector<std::string>{"zb", "zc"}));
}

TEST_F(NetTestState, LastLatencyFailingAfterTwoPassedStillTestsBandwidth) {
    const auto list = threeRegions();
    makeList(list);
    // The failure arrives last, so here the error path and not the success path has to see that
    // the latency round is over and go on with za and zb.
    m_tests.setLatency(target(list[2]), error(3, 20103, 0));
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_EQ(m_tests.bandwidthStarts(), (std::vector<std::string>{target(list[0]), target(list[1])}));
    EXPECT_TRUE(pageCodes().empty());
    // The error is reported although no page is shown: two good candidates are enough to go on.
    EXPECT_EQ(m_services.errors, (std::vector<state_test::ErrorReport>{{3, 20103, 0, "scripted error"}}));
}

TEST_F(NetTestState, EveryLatencyFailingShowsTheLastError) {
    const auto list = threeRegions();
    makeList(list);
    // Three different triples, so the page can tell which error was kept. The text gives module,
    // code and sub code, here those of the last one.
    m_tests.setLatency(target(list[0]), error(3, 111, 1));
    m_tests.setLatency(target(list[1]), error(3, 222, 2));
    m_tests.setLatency(target(list[2]), error(3, 333, 3));
    enter();
    ASSERT_TRUE(waitFor([] { return !pageCodes().empty(); })) << m_log.dump();
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-333-3]"});
    EXPECT_TRUE(m_tests.bandwidthStarts().empty());
    EXPECT_FALSE(m_state->dialog()->isVisible());
    // One failed start is reported, not one for each region.
    EXPECT_EQ(m_services.report.timeCostErrors, std::vector<std::string>{"1"});
}

TEST_F(NetTestState, RealLatencyTestWithoutAnyAnswerGives20106) {
    // Nothing answers: every connect runs into the test's time limit (the
    // core counts a refused connect as completed).
    test_support::UnansweringListener closed;
    ASSERT_TRUE(closed.bound());
    makeList({region("za", closed.port())});
    NetTestServices& s = NetTestServices::current();
    // The scripted tests are replaced by the real ones. Creation and release are replaced
    // together, since an object must go back to the factory that made it.
    s.createLatencyTest = [] { return cg::client::env::NetLatencyTestFactory::create(); };
    s.releaseLatencyTest = [](cg::client::env::INetLatencyTest* t) {
        cg::client::env::NetLatencyTestFactory::release(t);
    };
    enter();
    ASSERT_TRUE(waitFor([] { return !pageCodes().empty(); })) << m_log.dump();
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-20106-0]"});
    ASSERT_EQ(m_services.errors.size(), 1u);
    // The report names the address that was tried, while the page shows just the code.
    EXPECT_EQ(m_services.errors[0].message,
              "net latency test failed, 127.0.0.1:" + std::to_string(closed.port()));
}

TEST_F(NetTestState, RealTestsAgainstTheSpeedTestServerReachTheSchedule) {
    speedtest_peer::SpeedTestPeer peer;
    ASSERT_TRUE(peer.start(0));
    // 8 << 20 is 8388608 bytes a second, times 8 bits that makes 67108864, or 64 Mbit.
    peer.setRate(8 << 20);  // 64 Mbit/s
    makeList({region("za", peer.port())});
    NetTestServices& s = NetTestServices::current();
    s.createLatencyTest = [] { return cg::client::env::NetLatencyTestFactory::create(); };
    s.releaseLatencyTest = [](cg::client::env::INetLatencyTest* t) {
        cg::client::env::NetLatencyTestFactory::release(t);
    };
    s.createBandwidthTest = [] { return cg::client::env::NetBandwidthTestFactory::create(); };
    s.releaseBandwidthTest = [](cg::client::env::INetBandwidthTest* t) {
        cg::client::env::NetBandwidthTestFactory::release(t);
    };
    enter();
    // The download runs its full five seconds.
    const bool scheduled =
        waitFor([this] { return !m_state->schedules.empty() || !pageCodes().empty(); }, 60000);
    ASSERT_TRUE(scheduled) << m_log.dump();
    ASSERT_EQ(m_state->schedules.size(), 1u) << m_log.dump();
    const NetTestResult& chosen = m_state->schedules[0].at(0);
    EXPECT_EQ(chosen.zoneId, "za");
    EXPECT_GE(chosen.latency, 0);
    // A lower bound well under the rate served, since a real transfer varies with the load of the
    // machine.
    EXPECT_GE(chosen.dl_avg, 5 * 1048576);
    EXPECT_GE(peer.plainConnects(), 1);
    EXPECT_FALSE(peer.targets().empty());
    // The address was known and the test ran: the region is stored.
    EXPECT_EQ(storedGroups(), 1);
}

TEST_F(NetTestState, ConfiguredFiguresRunTheChainInsideEnterAndLeaveTheFailedPageOnTop) {
    const auto list = threeRegions();
    makeList(list);
    m_versionType = 3;
    // With latency and download configured the state takes these figures instead of running a
    // test. 1000 is far too low a download, so both regions that reach the bandwidth step fail.
    writeStorage("[game]\nnet_test_latency = 30\nnet_test_download = 1000\n");
    enter();
    // Before any event: the whole chain has run.
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    EXPECT_TRUE(m_tests.bandwidthStarts().empty());
    EXPECT_TRUE(m_state->schedules.empty());
    EXPECT_TRUE(failedPageShown());
    // Other events are reported as well, so those for measured regions are picked out together
    // with the parameters at the same index.
    std::vector<std::map<std::string, std::string>> speedTests;
    for (size_t i = 0; i < m_services.report.events.size(); ++i)
        if (m_services.report.events[i] == "EVENT_USER_SPEED_TEST")
            speedTests.push_back(m_services.report.parameters[i]);
    // Three regions tie at 30 ms, and the first two in list order go on, as with measured
    // latencies.
    ASSERT_EQ(speedTests.size(), 2u);
    const char* zonesInOrder[] = {"za", "zb"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(speedTests[i].at("zone"), zonesInOrder[i]);
        EXPECT_EQ(speedTests[i].at("latency"), "30");
        for (const char* key : {"download_max", "download_min", "download_avg"})
            EXPECT_EQ(speedTests[i].at(key), "1000");
        // No upload figure is configured, and it is reported as 0.
        for (const char* key : {"upload_max", "upload_min", "upload_avg"})
            EXPECT_EQ(speedTests[i].at(key), "0");
    }
    // Anything that was posted during enter runs now, and it must not cover or replace the failure
    // page.
    QCoreApplication::processEvents();
    EXPECT_TRUE(failedPageShown());
}

// A result the test posted for a run that a retry ended.
TEST_F(NetTestState, ResultQueuedBeforeARetryIsDropped) {
    const auto list = threeRegions();
    makeList(list);
    m_versionType = 3;
    // 999 ms marks the old run. If that result were counted after the retry, za would rank last
    // and zb and zc would be chosen.
    m_tests.setLatency(target(list[0]), latency(999));
    enter();
    // Waits without running the event loop, so the old result is certain to be still in the queue
    // when the retry begins.
    ASSERT_TRUE(m_tests.waitDelivered(1));  // queued, not yet taken
    m_tests.setLatency(target(list[0]), latency(30));
    m_tests.setLatency(target(list[1]), latency(40));
    m_tests.setLatency(target(list[2]), latency(50));
    // Sent as the event of a page button, so the whole path from the button to the retry is
    // covered.
    cg::ui::custom::EventManager::instance()->dispatch("ui_retry_net_test", std::string());
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    const std::vector<NetTestResult>& chosen = m_state->schedules.at(0);
    ASSERT_EQ(zones(chosen), (std::vector<std::string>{"za", "zb"}));
    EXPECT_EQ(chosen[0].latency, 30);
    EXPECT_EQ(chosen[1].latency, 40);
    // A stale result could also push the new run to its end too early or twice, so the number of
    // schedules is checked as well.
    EXPECT_EQ(m_state->schedules.size(), 1u);
}

TEST_F(NetTestState, ResultQueuedBeforeARetryThatFoundNoRegionTouchesNothing) {
    const auto list = threeRegions();
    makeList(list);
    m_versionType = 3;
    enter();
    ASSERT_TRUE(m_tests.waitDelivered(1));
    // Written after the first run has started, so the retry is what meets a fixed zone that is not
    // in the list.
    writeStorage("[setting]\nregion = nowhere\n");
    m_state->onRetryNetTest();
    ASSERT_TRUE(waitFor([] { return !pageCodes().empty(); }));
    // Several rounds give the old result every chance to be handled. No region is being tested
    // now, so it must find nothing to change.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-20104-0]"});
    EXPECT_TRUE(m_state->schedules.empty());
    // The one start belongs to the first run; the retry ended before it had a candidate.
    EXPECT_EQ(m_tests.latencyStarts().size(), 1u);
}

TEST_F(NetTestState, FixedZoneNeedsTheListUnlessItsProxyIsConfigured) {
    makeList(threeRegions());
    m_versionType = 3;
    writeStorage("[setting]\nregion = nowhere\n");
    enter();
    // There is no wait before this check: with the list already pulled, the error comes up inside
    // enter.
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-20104-0]"});
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    // The first page is closed so that it cannot be taken for one from the second part.
    leave();
    closePages();

    writeStorage("[setting]\nregion = nowhere\n[game]\nproxy_ip = 127.0.0.9\n");
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    // With a proxy address configured the zone need not be in the list. No port is written, so
    // 20007 is what the state falls back to.
    EXPECT_EQ(m_tests.latencyStarts(), std::vector<std::string>{"127.0.0.9:20007"});
    ASSERT_EQ(m_state->schedules.at(0).size(), 1u);
    EXPECT_EQ(m_state->schedules[0][0].name, "region from config");
    EXPECT_EQ(m_state->schedules[0][0].zoneId, "nowhere");
}

TEST_F(NetTestState, SavedRegionThatIsGoneSwitchesToAutoMode) {
    const auto list = threeRegions();
    makeList(list);
    // A saved region is a preference and not a fixed zone: when it is gone from the list the
    // setting is emptied and all three regions are tested, where a fixed zone would give an error.
    s_settings->setRegion(QStringLiteral("gone"));
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_EQ(m_tests.latencyStarts().size(), 3u);
    EXPECT_EQ(s_settings->getRegion(), QString());
    EXPECT_TRUE(m_log.has("no previous region, change to auto mode"));
}

TEST_F(NetTestState, SavedRegionThatIsListedIsTheOnlyCandidate) {
    const auto list = threeRegions();
    makeList(list);
    s_settings->setRegion(QStringLiteral("zb"));
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    // With one candidate there is nothing to rank, but its latency is still tested.
    EXPECT_EQ(m_tests.latencyStarts(), std::vector<std::string>{target(list[1])});
}

TEST_F(NetTestState, ListStillPullingAtEnterIsWaitedForThroughTheEventLoop) {
    const auto list = threeRegions();
    // Refused answers: the list keeps pulling.
    s_zones->setReply(RegionList::kZonePath,
                      http_peer::Reply(200, "{\"code\":5,\"msg\":\"busy\",\"zones\":[]}"));
    startList(false);
    enter();
    // A second request proves that the list is still trying. Until it has regions the state must
    // neither test nor give up.
    ASSERT_TRUE(waitFor([this] { return s_zones->requests(RegionList::kZonePath).size() >= 2; }));
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    EXPECT_TRUE(pageCodes().empty());
    s_zones->setReply(RegionList::kZonePath, http_peer::Reply(200, zonesAnswer(list)));
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_EQ(m_tests.latencyStarts().size(), 3u);
    EXPECT_TRUE(m_log.never("no valid region"));
}

// Two causes lead to the same page, a pull that ended with nothing and one that did not end in
// time. The log texts tell them apart.
TEST_F(NetTestState, PullThatEndsEmptyOrTakesTooLongGives20104) {
    s_zones->setReply(RegionList::kZonePath,
                      http_peer::Reply(200, "{\"code\":5,\"msg\":\"busy\",\"zones\":[]}"));
    startList(false);
    enter();
    // At least one request must have gone out, so that stopping ends a pull that had really begun.
    ASSERT_TRUE(waitFor([] { return s_zones->requests(RegionList::kZonePath).size() >= 1; }));
    m_list->stopRefresh();  // the first pull ends with an empty list
    ASSERT_TRUE(waitFor([] { return !pageCodes().empty(); })) << m_log.dump();
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-20104-0]"});
    EXPECT_TRUE(m_log.has("no valid region"));
    leave();
    closePages();

    // Shortened so that the limit is reached quickly. It is set before enter, which starts the
    // wait.
    NetTestServices::current().regionListWaitMs = 200;
    startList(false);
    enter();
    ASSERT_TRUE(waitFor([] { return !pageCodes().empty(); })) << m_log.dump();
    EXPECT_EQ(pageCodes(), std::vector<std::string>{"错误码[3-20104-0]"});
    EXPECT_TRUE(m_log.has("region list not pulled within 200 ms"));
    // Shows that the time limit gave the error and not an ended pull as in the first part.
    EXPECT_FALSE(m_list->firstPullEnded());
}

TEST_F(NetTestState, EmptyGameNameEndsWithExitAndNoTest) {
    makeList(threeRegions());
    m_context.setGame(QStringLiteral("g1"), QString(), 0);
    // The web API is shared between tests, so its count is compared with the value before and not
    // with zero.
    const size_t asked = s_webApi->clientAddressRequests();
    enter(false);
    EXPECT_EQ(m_dispatcher.results, std::vector<int>{8});
    EXPECT_EQ(m_state->dialog(), nullptr);
    // A test or request posted by mistake would show up in these rounds.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    EXPECT_EQ(s_webApi->clientAddressRequests(), asked);
}

TEST_F(NetTestState, StoredResultsAreReusedExceptOnVersionType3) {
    const auto list = threeRegions();
    makeList(list);
    // Stored with zb first, against the list order, so the schedule shows that the stored order is
    // the one used.
    storeGroup(0, "zb");
    storeGroup(1, "za");
    const size_t before = s_webApi->clientAddressRequests();
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_EQ(zones(m_state->schedules.at(0)), (std::vector<std::string>{"zb", "za"}));
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    // Reuse still costs one address request, because stored results hold just for the address they
    // were measured at.
    EXPECT_EQ(s_webApi->clientAddressRequests(), before + 1);
    EXPECT_FALSE(m_state->started());
    leave();

    m_versionType = 3;
    enter();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_EQ(m_tests.latencyStarts().size(), 3u);
    // Version type 3 goes straight to the tests: the count has not moved since the first run, and
    // the groups that were reused there are passed over.
    EXPECT_EQ(s_webApi->clientAddressRequests(), before + 1);
}

TEST_F(NetTestState, StalledClientAddressNeitherFreezesTheLoopNorHoldsUpLeave) {
    makeList(threeRegions());
    s_webApi->stallClientAddress();
    enter();
    bool ticked = false;
    // A short timer can fire just if enter has returned and the loop is running, which a blocking
    // request would prevent.
    QTimer::singleShot(10, [&] { ticked = true; });
    ASSERT_TRUE(waitFor([&] { return ticked; }));
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    leave();  // cancels the request in flight
    // Released after leave has returned, so leave cannot have been waiting for the answer.
    s_webApi->release();
    EXPECT_TRUE(m_tests.latencyStarts().empty());
}

TEST_F(NetTestState, DialogRetryAfterFailedThresholdsStoresThePass) {
    const auto list = threeRegions();
    makeList(list);
    // 1048576 is 1 Mbps, below the limit, so the tests run to the end and then fail the choice.
    for (const RegionEntry& r : list) m_tests.setBandwidth(target(r), download(1048576));
    enter();
    ASSERT_TRUE(waitFor([this] { return failedPageShown(); })) << m_log.dump();
    EXPECT_EQ(storedGroups(), 0);
    for (const RegionEntry& r : list) m_tests.setBandwidth(target(r), download(20 * 1048576));
    // The dialog's own signal, the second way to retry beside the page event. The downloads are
    // raised before it, as the new tests read the script when they run.
    emit m_state->dialog()->toReStartSpeedTest();
    ASSERT_TRUE(waitForSchedule()) << m_log.dump();
    EXPECT_TRUE(m_state->started());
    // Two and not three, because the slowest candidate gets no bandwidth test and so has nothing
    // to store.
    EXPECT_EQ(storedGroups(), 2);
}

TEST_F(NetTestState, DirectConnectionRunsNoTest) {
    makeList(threeRegions());
    writeStorage("[game]\nconnect_cgs_directly = true\n");
    enter();
    // The direct connection is asked for once, inside enter, and takes the place of both rounds of
    // tests.
    EXPECT_EQ(m_state->directConnects, 1);
    // A started direct connection is a start: the animation runs and no
    // failure is reported.
    EXPECT_EQ(m_animations->size(), 1);
    EXPECT_TRUE(m_tests.latencyStarts().empty());
    EXPECT_TRUE(m_services.report.timeCostErrors.empty());
}

TEST_F(NetTestState, PageButtonsAndDialogExitEndWithExit) {
    makeList(threeRegions());
    m_versionType = 3;
    writeStorage("[setting]\nregion = nowhere\n");
    enter();
    ASSERT_EQ(pageCodes().size(), 1u);
    // The error page's button and the dialog's exit reach the state by different ways, an event
    // and a signal. Each must end it with the exit result, 8.
    cg::ui::custom::EventManager::instance()->dispatch("ui_state_hall", std::string());
    emit m_state->dialog()->toExit();
    EXPECT_EQ(m_dispatcher.results, (std::vector<int>{8, 8}));
}

}  // namespace
