#pragma once

// State 4 of the player's UI machine: finds the regions in which the game
// should run. It measures the latency, then the bandwidth, from this
// machine to the relay proxy of each candidate region, keeps the regions
// that meet the game's thresholds, best first, and hands them to the
// schedule request (startScheduleGame). Results of an earlier run that are
// less than 30 days old and were measured from the same network are reused
// instead of testing again.
//
// Roads of one entry, decided by the preparation step:
//   - "game:connect_cgs_directly": directConnect, no test;
//   - a saved region with all three "game:net_test_*" figures configured:
//     those figures, scheduled at once;
//   - stored results that pass the reuse rule (not on version type 3);
//   - otherwise the latency chain over every candidate, then the
//     bandwidth chain over the two fastest, then the region choice.
// Before the stored results are judged and before the candidates are
// taken, the state waits, through the event loop and at most
// regionListWaitMs, for the region list's first pull; the client address
// is asked on a worker thread of its own. Neither blocks the main thread.
//
// Results: 6 (a game server was allocated: on to the game), 8 (Exit). Error
// pages ("ui/xml/net_test_error_common.xml") hide the dialog and wait for
// their buttons' events.
//
// Runs: every stop or start of a test begins a new run. A result or error
// that a test posted for an earlier run is dropped when it arrives, so it
// is never taken for the region now under test nor from an emptied list.
//
// Scheduling (net_test_state_schedule.cpp): the schedule request runs on a
// thread of its own (scheduleThread, one at a time) and its answer comes
// back to the main thread. A queue answer shows the passed-test page, the
// queue page showQueueDelayMs later, and asks again queryIndexDelayMs after
// each answer; an allocation hands the dialog and the schedule result to
// the context with result 6. Every stop of the request (the result and
// error slots, the retries, "退出", Leave) cancels a request still running,
// so the main thread never waits out its time-out, and drops an answer
// that arrives for it later. The leave-queue request runs on a worker of
// its own. directConnect, startScheduleGame, stopScheduleGame,
// stopQueryIndexTimer and retrySchedule stay virtual for the tests of the
// roads that lead to them.
//
// Option text: the parts go to the game server unencoded, so a value that
// carries '&', '=' or a control byte would add fields of its own; such an
// answer (or launch token, or id) is refused as malformed (6-50803-0).
//
// Services: one way in (NetTestServices::current()), filled with the
// process's own services on first use; tests replace members. Reports,
// report_error and the time-cost record come from stateServices().
//
// Threads: the player's main thread, except the two test callbacks
// (onLatencyTestResult, onLatencyTestError(const char*), and the bandwidth
// pair), which the tests call on their worker threads: those only post to
// the main thread.

#include "player/states/net_test_result.h"
#include "player/states/ui_state.h"

#include "gamelink/base/thread_checker.h"
#include "gamelink/env/nettest/netbandwidthtest.h"
#include "gamelink/env/nettest/netlatencytest.h"
#include "platform/handoff/launch_credentials.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class NetTestDialog;
class RegionList;
class Settings;
namespace cg::sys::config {
class IStorage;
}
namespace corekit {
class HttpCancel;
}
class GameScheduleHelper;
struct ScheduleRequest;

struct NetTestServices {
    // The client core's tests. Production: the factories' create and
    // release.
    std::function<cg::client::env::INetLatencyTest*()> createLatencyTest;
    std::function<void(cg::client::env::INetLatencyTest*)> releaseLatencyTest;
    std::function<cg::client::env::INetBandwidthTest*()> createBandwidthTest;
    std::function<void(cg::client::env::INetBandwidthTest*)> releaseBandwidthTest;
    RegionList* regionList = nullptr;  // not owned
    // The longest wait for the region list's first pull, ms.
    int64_t regionListWaitMs = 15000;
    cg::sys::config::IStorage* storage = nullptr;  // not owned
    Settings* settings = nullptr;                  // not owned
    // IInfo::getNetType: 2 wired, 3 wireless, 4 other, 0 none.
    std::function<int()> netType;
    // The client version's type number (3: stored results are never read).
    std::function<int()> versionType;
    std::function<int64_t()> nowMs;  // time_ms
    // One GET of the client-address answer, on a worker thread: true with
    // the body, false with the web error (corekit_errors.h); `cancel` ends
    // it early.
    std::function<bool(const std::string& url, std::string& body, int& error, corekit::HttpCancel* cancel)>
        httpGet;
    // The schedule client (Singleton<GameScheduleHelper>); not owned. It
    // must outlive every leave-queue request (waitForQueueExits).
    GameScheduleHelper* schedule = nullptr;
    // The passed-test page stays this long before the queue page, ms.
    int showQueueDelayMs = 2000;
    // The next request of a queued player, ms after the answer.
    int queryIndexDelayMs = 30000;

    static NetTestServices& current();
    static NetTestServices production();
};

class StateNetTest : public QObject,
                     public CfVaultState::IState,
                     public cg::client::env::NetLatencyTestCallback,
                     public cg::client::env::NetBandwidthTestCallback {
    Q_OBJECT

public:
    static constexpr int kResultGameRunning = 6;
    static constexpr int kResultExit = 8;
    // The testing animation's length: base + per candidate, ms.
    static constexpr int kAnimationBaseMs = 10000;
    static constexpr int kAnimationPerRegionMs = 1000;
    // Stored results older than this are not reused, ms (30 days).
    static constexpr int64_t kStoredResultMaxAgeMs = 2592000000LL;
    // Thresholds: accepted range of the game's figures, and the defaults.
    static constexpr int64_t kBitsPerMbps = 1048576;
    static constexpr int64_t kThresholdMin = 1;
    static constexpr int64_t kThresholdMax = 999;
    static constexpr int64_t kDefaultMinBandwidthMbps = 5;
    static constexpr int64_t kDefaultMaxLatencyMs = 50;
    // Regions that get a bandwidth test and that are scheduled.
    static constexpr size_t kBandwidthRegions = 2;
    static constexpr size_t kChosenRegions = 2;
    // The fixed zone's proxy port when "game:proxy_ip" names its proxy.
    static constexpr int kConfiguredProxyPort = 20007;
    static constexpr const char* kConfiguredRegionName = "region from config";
    static constexpr const char* kNetAttrsPath = "/configuration/api/v1/get/client/ip";
    static constexpr int kVersionTypeNoStoredResults = 3;

    StateNetTest(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher);
    ~StateNetTest() override;

    void Enter() override;
    void Leave() override;

    // Client-core callbacks, on the tests' worker threads; they post to the
    // main thread. Called on the main thread (a configured figure, or the
    // posted notice), the result versions run the chain.
    void onLatencyTestError(int sub_module, int code, int sub_code, const char* msg) override;
    void onBandwidthTestError(int sub_module, int code, int sub_code, const char* msg) override;

signals:
    void toLatencyTestResult(int64_t latency);
    void toLatencyTestError(int sub_module, int code, int sub_code, QString msg);
    void toBandwidthTestResult(int64_t dl_max, int64_t dl_min, int64_t dl_avg, int64_t ul_max, int64_t ul_min,
                               int64_t ul_avg);
    void toBandwidthTestError(int sub_module, int code, int sub_code, QString msg);
    void toScheduleGameResult();
    void toScheduleGameError(int sub_module, int code, int sub_code, QString msg);

protected slots:
    void onLatencyTestResult(int64_t latency) override;
    void onLatencyTestError(int sub_module, int code, int sub_code, QString msg);
    void onBandwidthTestResult(int64_t dl_max, int64_t dl_min, int64_t dl_avg, int64_t ul_max, int64_t ul_min,
                               int64_t ul_avg) override;
    void onBandwidthTestError(int sub_module, int code, int sub_code, QString msg);
    void onExit();
    void onRetryNetTest();
    bool isSpeedTestPassed(NetTestResult region, int64_t& min_download, int64_t& max_latency);
    bool onBeforeStartSchedule();
    void onScheduleGameResult();
    void onScheduleGameError(int sub_module, int code, int sub_code, QString msg);
    void onShowQueueIndexTimer();
    void onQueryIndexTimer();
    void onCancelQueue();

public:
    // Tells the service on a thread of its own that the player leaves the
    // queue place of token (GameScheduleHelper::requestCancelQueue); the
    // helper must outlive the request (finishQueueExits).
    static void leaveQueueInBackground(GameScheduleHelper* helper,
                                       const morva::platform::LaunchCredentials& credentials,
                                       const std::string& zone, const std::string& game,
                                       const std::string& token);
    // Waits until every leave-queue request has returned; false after
    // timeoutMs.
    static bool waitForQueueExits(int timeoutMs);
    // For the program's end, before libcurl is cleaned up: waits up to
    // waitMs for the leave-queue requests, then cancels those still running
    // and waits up to cancelWaitMs for them to return. True when none runs
    // any more; false when one still does (libcurl must then stay up).
    static bool finishQueueExits(int waitMs, int cancelWaitMs);

protected:
    // The scheduling seam (see above).
    virtual bool directConnect();
    virtual bool startScheduleGame();
    virtual void stopScheduleGame();
    virtual void stopQueryIndexTimer();
    virtual void retrySchedule();

    // The preparation step's outcome.
    enum class Prepared {
        kFailed,   // a page is shown or Exit requested
        kStarted,  // a test or a schedule request runs
        kPending,  // waiting for the region list or the client address
    };

    void bindCustomEvent();
    void unbindCustomEvent();
    bool createUI();
    Prepared preNetLatencyTest();
    bool getRegions();
    bool startNetLatencyTest();
    bool nextNetLatencyTest();
    void stopNetLatencyTest();
    bool startNetBandwidthTest();
    bool nextNetBandwidthTest();
    void stopNetBandwidthTest();
    void retryNetTest();

    // The client address: the answer of the request (ok, the web error and
    // the body) read into netRegion, netProvider, netIp and netType.
    bool getCurrentNetAttrs(bool requestOk, int error, const std::string& body);
    bool isNetTestNeeded();
    void getBestRegion();

    void showErrorCode(int module, int code, int subCode);
    void showError(const std::string& codeText);
    void finish(int value);
    void showTestingAnimation();

    // The schedule thread's body for the request numbered run.
    void scheduleTh(uint64_t run, ScheduleRequest request);
    void startQueryIndexTimer();

    NetTestDialog* netTestDialog = nullptr;  // owned until handed to the context
    std::string gameId, gameName, gameZone, mibaoSig;
    int gameType = 0;
    bool testsStarted = false;
    std::string netRegion, netProvider, netIp;
    int netType = 0;
    cg::client::env::INetLatencyTest* latencyTest = nullptr;      // owned
    cg::client::env::INetBandwidthTest* bandwidthTest = nullptr;  // owned
    std::list<RegionEntry> regions;                               // front: under the latency test
    std::list<NetTestResult> latencyResults;                      // front: under the bandwidth test
    std::list<NetTestResult> bandwidthResults;
    std::vector<NetTestResult> chosenResults;  // best first
    bool queued = false;

    // Scheduling. Written by the schedule thread while it runs; the main
    // thread reads and changes them only after stopScheduleGame joined it.
    NetTestResult allocatedResult;
    std::string instanceId;
    std::string proxyIp;
    int proxyPort = 0;
    std::string cgsIp;
    std::string optionQuery;  // never logged: it carries the tokens
    std::string queueToken;   // never logged
    int queueIndex = 0;
    // Main thread only.
    std::thread scheduleThread;
    // The thread that made the state, whose event loop runs it: the phases'
    // starts and the handlers the workers post to run there alone.
    cg::client::ThreadChecker m_mainThread;
    QTimer showQueueTimer;
    QTimer queryIndexTimer;
    int scheduleErrorCount = 0;

private:
    // Preparation after the direct and configured roads: waits for the
    // region list, asks the client address, judges the stored results,
    // then tests.
    void waitForRegionList();
    void onRegionListReady(uint64_t wait);
    void startNetAttrsQuery();
    void onNetAttrsAnswer(uint64_t query, bool ok, int error, const std::string& body);
    void stopPreparation();
    bool startTests();
    // The end of a preparation that was pending: the lines Enter would log.
    void endPreparation(bool started);
    // Begins a new run of the tests; earlier posted notices are dropped.
    void newRun();
    // The two test phases: what tells them apart (net_test_state.cpp).
    struct LatencyPhase;
    struct BandwidthPhase;
    // The steps both phases take, run on a Phase. startPhase makes the
    // test when there is none and starts the chain; nextPhase starts the
    // test on the front region of the phase's queue (a configured figure
    // stands in for it), dropping each whose test does not start;
    // stopPhase releases the test and empties the queue; onPhaseError
    // drops the region under test and goes on with the next one, the
    // next phase or an error page; releasePhase stops and releases the
    // test, ending the run.
    template <class Phase>
    bool startPhase();
    template <class Phase>
    bool nextPhase();
    template <class Phase>
    void stopPhase();
    template <class Phase>
    void onPhaseError(int sub_module, int code, int sub_code, const QString& msg);
    template <class Phase>
    void releasePhase();
    // Posts `signal` with the arguments to the main thread, for a test's
    // worker; dropped there if the run has ended by then.
    template <class... Params, class... Args>
    void postToMainThread(void (StateNetTest::*signal)(Params...), Args... args);

    // Read by the worker callbacks; changed on the main thread only after
    // the running test was stopped (its worker joined).
    std::atomic<uint64_t> m_run{0};
    uint64_t m_regionWait = 0;  // the current wait for the list (0: none)
    QTimer m_regionWaitLimit;
    uint64_t m_netAttrsQuery = 0;  // the current client-address query (0: none)
    std::thread m_netAttrsThread;
    std::unique_ptr<corekit::HttpCancel> m_netAttrsCancel;
    // The schedule request now running or last run; an answer of another
    // number is dropped. Changed on the main thread only.
    std::atomic<uint64_t> m_scheduleRun{0};
    std::unique_ptr<corekit::HttpCancel> m_scheduleCancel;
    bool m_versionChecked = false;  // the stored-results step applies to this preparation
};
