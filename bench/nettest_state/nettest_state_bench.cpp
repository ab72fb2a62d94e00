// The network-test state from Enter to the schedule seam with scripted
// tests that answer at once from their worker threads: three candidate
// regions, three latency and two bandwidth notices, each crossing to the
// main thread queued. Beside it, measured in the same run, the bare cost
// of such a crossing: a worker posts to the main thread, which wakes the
// worker for the next post. Prints the state's time per run and per region
// and its ratio to one crossing; a run that does not reach the schedule
// prints FAILED and no figures.
//
// Second table: one schedule request of the state, from startScheduleGame
// to the allocation's result 6 in onScheduleGameResult, against the fake
// scheduling service on loopback (the request is two POSTs: instance id,
// then schedule), beside the same two POSTs made bare with corekit.
// Finishes in a few seconds.

#include "player/states/net_test_scripted_tests_test_support.h"
#include "player/states/state_context.h"
#include "player/states/net_test_state.h"
#include "player/states/ui_state_test_support.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "bench/support/percentile.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/schedule/game_schedule_helper.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/schedule/fake_schedule_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the state runs, the schedule runs and the bare POST pairs, so both sides of the second
// table rest on 200 samples. About two of those lie above the p99.
constexpr int kRuns = 200;
constexpr int kRoundTrips = 2000;
// Sets the length of the generated zone list, the list size that main insists on and the divisor
// of the per-region figures. The two chosen regions that main expects are written separately and
// do not follow this value.
constexpr int kRegions = 3;
// Limit for a single state run or schedule request, not for the whole loop.
constexpr int kRunLimitMs = 5000;

// Cuts the state off at startScheduleGame: the override records the call and sends nothing, so the
// first table needs no schedule service.
class BenchState : public StateNetTest {
public:
    BenchState(StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : StateNetTest(CfVaultState::NetTest, context, dispatcher) {
        // Outside the timing: the window is not the state's work.
        netTestDialog = new NetTestDialog(nullptr);
    }
    bool scheduled = false;
    // Copied at the moment of the call, because main compares it only after Leave() has run.
    size_t chosen = 0;

protected:
    // Must run on the main thread: waitUntil polls scheduled there, and it is a plain bool with no
    // lock. Returning true tells the caller that a request was started.
    bool startScheduleGame() override {
        scheduled = true;
        chosen = chosenResults.size();
        return true;
    }
};

// Stands in for the state machine: it notes the result a state ends with and switches to no other
// state.
struct Dispatcher : CfVaultState::IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    // Keeps only the number, not the pointer, since each state is a loop local in main and is gone
    // before the next run.
    void requestChangeState(CfVaultState::IState* state) override { lastResult = state->result; }
    // -1 means that no change has been requested yet; the schedule loop waits for any other value.
    int lastResult = -1;
};

// The state's real schedule request over two chosen regions.
class ScheduleBenchState : public StateNetTest {
public:
    // This state is never entered, so the game and the chosen regions that the request works from
    // are filled in by hand here.
    ScheduleBenchState(StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : StateNetTest(CfVaultState::NetTest, context, dispatcher) {
        netTestDialog = new NetTestDialog(nullptr);
        gameId = "bench";
        gameName = "Bench";
        for (int i = 0; i < 2; ++i) {
            NetTestResult region;
            region.zoneId = "z" + std::to_string(i);
            region.latency = 10;
            region.dl_avg = region.ul_avg = 1048576;
            chosenResults.push_back(region);
        }
    }
    using StateNetTest::startScheduleGame;
};

// The two POSTs of one schedule request, made bare, us.
bool barePosts(const std::string& base, std::vector<double>& samples) {
    const std::string body = "{\"game_id\":\"bench\"}";
    for (int i = 0; i < kRuns; ++i) {
        // One sample spans both POSTs, to match one schedule request, which makes the same two.
        const auto t0 = Clock::now();
        for (const char* path : {GameScheduleHelper::kInstanceIdPath, GameScheduleHelper::kSchedulePath}) {
            char* response = nullptr;
            int length = 0, error = 0;
            const bool ok = corekit::CGHttpRequestPost(
                (base + path).c_str(), "Content-Type: application/json", body.c_str(),
                static_cast<unsigned>(body.size()), &response, length, error, false, 2, 10);
            // Comes before the check of ok, so the response is handed back on the failing path
            // too.
            corekit::CGHttpFree(response);
            if (!ok) return false;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return true;
}

// Runs the caller's event loop while it waits, which is what lets queued notices arrive at all; a
// plain sleep would hold them back. With AllEvents, processEvents returns once nothing is pending,
// so this loop polls without sleeping.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Tested after done(), so a condition met during the last pass still counts as success
        // even if the limit has gone by.
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One worker post into the main thread's loop, main thread to main thread, us.
std::vector<double> queuedRoundTrips() {
    // Created on the main thread, so calls queued to it run in that thread's event loop.
    QObject receiver;
    std::mutex mutex;
    std::condition_variable wake;
    // requested and stop are guarded by mutex. Comparing the running count with the worker's own
    // served means a request made before the worker waits is not lost.
    int requested = 0;
    bool stop = false;
    // Post i has landed once this reaches i + 1. For i = 0 the loop below therefore waits while
    // the count is 0 and leaves at 1.
    std::atomic<int> arrived{0};
    std::thread worker([&] {
        int served = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            // The condition also covers spurious wakeups: with requested and served both at 5 the
            // worker goes back to sleep, and at 6 against 5 it posts once.
            wake.wait(lock, [&] { return stop || requested > served; });
            if (stop) return;
            ++served;
            // Released before posting, so the main thread can take the mutex for its next request
            // without waiting for the post to finish.
            lock.unlock();
            QMetaObject::invokeMethod(
                &receiver, [&arrived] { arrived.fetch_add(1); }, Qt::QueuedConnection);
        }
    });
    std::vector<double> samples;
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++requested;
        }
        // Notified after the lock is released, so the woken worker does not run straight into a
        // held mutex.
        wake.notify_one();
        while (arrived.load() <= i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    // The worker uses receiver, mutex and wake by reference, so it must end before they go out of
    // scope. Destroying a thread that is still joinable would also terminate the program.
    worker.join();
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, which is when Qt picks its platform
    // plugin. With offscreen no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/nettest_state_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::printf("FAILED: no temporary folder\n");
        return 1;
    }
    const std::string root = pattern;
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    const std::string config = root + "/configvault.ini";
    // Creates an empty file for load() to open. The temporary stream closes at the end of this
    // statement, before the file is read.
    std::ofstream(config) << "";
    Settings settings;
    if (!cg::sys::config::StorageFactory::load(config.c_str()) ||
        !settings.init("Norvane\\Morva", "MorvaCG")) {
        std::printf("FAILED: the settings store did not open\n");
        return 1;
    }

    http_peer::HttpPeer zones;
    if (!zones.start(0)) {
        std::printf("FAILED: the region-list peer did not start\n");
        return 1;
    }
    std::string answer = "{\"code\":0,\"msg\":\"\",\"zones\":[";
    for (int i = 0; i < kRegions; ++i)
        answer += std::string(i ? "," : "") + "{\"name\":\"r" + std::to_string(i) + "\",\"zoneId\":\"z" +
                  std::to_string(i) + "\",\"proxy\":\"127.0.0.1:" + std::to_string(1000 + i) + "\"}";
    zones.setReply(RegionList::kZonePath, http_peer::Reply(200, answer + "]}"));
    const std::string base = zones.baseUrl();
    RegionList list(RegionList::Sources{[base] { return base; }, [] { return std::string("1.0.0.0"); },
                                        [] { return true; }},
                    RegionList::Pacing());
    list.setGameId("bench");
    list.refresh();
    // A pull that has ended may still have failed or come back short, so the number of regions is
    // checked as well.
    if (!waitUntil([&] { return list.firstPullEnded(); }, 10000) ||
        list.getRegionList().size() != static_cast<size_t>(kRegions)) {
        std::printf("FAILED: the region list was not pulled\n");
        list.stopRefresh();
        return 1;
    }

    net_test_scripted::ScriptedTests tests;
    // A reference to the shared services, so these assignments reach the states created later.
    // They hold pointers and references to locals of main, which must outlive every state.
    NetTestServices& s = NetTestServices::current();
    s.createLatencyTest = [&tests] { return tests.createLatencyTest(); };
    s.releaseLatencyTest = [](cg::client::env::INetLatencyTest* t) { delete t; };
    s.createBandwidthTest = [&tests] { return tests.createBandwidthTest(); };
    s.releaseBandwidthTest = [](cg::client::env::INetBandwidthTest* t) { delete t; };
    s.regionList = &list;
    s.storage = cg::sys::config::StorageFactory::instance();
    s.settings = &settings;
    s.netType = [] { return 2; };
    s.versionType = [] { return 3; };  // no stored results, no client-address request
    state_test::ScopedStateServices services;

    StateContext context(nullptr);
    context.setGame(QStringLiteral("bench"), QStringLiteral("Bench"), 0);
    Dispatcher dispatcher;
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        BenchState state(&context, &dispatcher);
        const auto t0 = Clock::now();
        state.Enter();
        const bool reached = waitUntil([&] { return state.scheduled; }, kRunLimitMs);
        // Taken before Leave(), so tearing the state down is not counted.
        const auto t1 = Clock::now();
        state.Leave();
        // Guards against a run that reaches the schedule quickly but with the wrong number of
        // regions, which would give a meaningless time.
        if (!reached || state.chosen != 2) {
            std::printf("FAILED: run %d %s; no figures\n", i,
                        reached ? "scheduled the wrong regions" : "did not reach the schedule");
            list.stopRefresh();
            return 1;
        }
        runs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const std::vector<double> trips = queuedRoundTrips();
    list.stopRefresh();

    // The schedule request against the fake service.
    schedule_peer::FakeScheduleServer scheduler;
    if (!scheduler.start()) {
        std::printf("FAILED: the schedule service did not start\n");
        return 1;
    }
    scheduler.scriptSchedule({schedule_peer::allocationReply(schedule_peer::Allocation())});
    // Replaces the empty configuration, now that the service is running and its address can be
    // written. The file is then loaded again into a second Settings object, which only the
    // schedule helper is given.
    std::ofstream(config) << "[setting]\nschedule_api = " << scheduler.baseUrl() << "\n";
    Settings scheduleSettings;
    if (!cg::sys::config::StorageFactory::load(config.c_str()) ||
        !scheduleSettings.init("Norvane\\Morva", "MorvaCG")) {
        std::printf("FAILED: the schedule settings did not open\n");
        return 1;
    }
    cg::client::user_internal::UserInternalFactory::instance()->setUserInfo("", "open", "user", "", "", "",
                                                                            "", "", "", "", 0);
    context.credentials.sessionKey = "session-key";
    context.credentials.userId = "user";
    ScheduleServices scheduleServices;
    scheduleServices.settings = &scheduleSettings;
    scheduleServices.report = &services.report;
    scheduleServices.reportError = [](int, int, int, const std::string&) {};
    scheduleServices.addExtraInfo = [](const std::string&, const std::string&) {};
    GameScheduleHelper helper(scheduleServices);
    s.schedule = &helper;
    std::vector<double> schedules;
    for (int i = 0; i < kRuns; ++i) {
        ScheduleBenchState state(&context, &dispatcher);
        // Without this reset the result of the previous run would end the next wait at once.
        dispatcher.lastResult = -1;
        const auto t0 = Clock::now();
        const bool started = state.startScheduleGame();
        // A request that did not start skips the wait and fails right away instead of using up the
        // limit.
        const bool reached = started && waitUntil([&] { return dispatcher.lastResult != -1; }, kRunLimitMs);
        const auto t1 = Clock::now();
        // Read before Leave(), so nothing requested while leaving can alter the result that is
        // checked.
        const int result = dispatcher.lastResult;
        state.Leave();
        // Frees the dialog the context holds after the run and clears the pointer, so the next run
        // does not meet a deleted one.
        delete context.getNetTestDialog();
        context.setNetTestDialog(nullptr);
        // Any result ends the wait, so a refused request shows up here with its own number, while
        // a timeout prints -1.
        if (!reached || result != StateNetTest::kResultGameRunning) {
            std::printf("FAILED: schedule run %d ended with result %d; no figures\n", i, result);
            return 1;
        }
        schedules.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::vector<double> posts;
    if (!barePosts(scheduler.baseUrl(), posts)) {
        std::printf("FAILED: a bare POST to the schedule service failed; no figures\n");
        return 1;
    }
    scheduler.stop();

    const double trip50 = bench_support::percentile(trips, 0.5);
    const double trip99 = bench_support::percentile(trips, 0.99);
    const double run50 = bench_support::percentile(runs, 0.5);
    const double run99 = bench_support::percentile(runs, 0.99);
    std::printf("network-test state, Enter to the schedule seam, %d regions, %d runs (microseconds)\n",
                kRegions, kRuns);
    std::printf("  %-36s p50 %8.1f  p99 %8.1f (baseline)\n", "queued round trip worker->main", trip50,
                trip99);
    std::printf("  %-36s p50 %8.1f  p99 %8.1f\n", "state, whole run", run50, run99);
    // Divides the whole-run percentiles by the region count; regions are not timed one by one. A
    // run p50 of 600 us gives 200 per region, and against a 20 us crossing the ratio is 10.0.
    std::printf("  %-36s p50 %8.1f  p99 %8.1f  ratio to baseline p50 %.1f\n", "state, per region",
                run50 / kRegions, run99 / kRegions, (run50 / kRegions) / trip50);

    const double post50 = bench_support::percentile(posts, 0.5);
    const double post99 = bench_support::percentile(posts, 0.99);
    const double schedule50 = bench_support::percentile(schedules, 0.5);
    const double schedule99 = bench_support::percentile(schedules, 0.99);
    std::printf("schedule request to onScheduleGameResult, fake schedule service, %d runs (microseconds)\n",
                kRuns);
    std::printf("  %-36s p50 %8.1f  p99 %8.1f (baseline)\n", "two bare POSTs", post50, post99);
    // Needs no division, as both sides cover two POSTs: the ratio shows what the state and its
    // helper add to the bare requests.
    std::printf("  %-36s p50 %8.1f  p99 %8.1f  ratio to baseline p50 %.1f\n", "state, request to result",
                schedule50, schedule99, schedule50 / post50);
    return 0;
}
