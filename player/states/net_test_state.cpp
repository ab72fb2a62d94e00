/*
 * Measures candidate regions before a game starts and then asks for the game to be scheduled.
 * Enter or a retry takes one of several roads: a direct connection, configured figures, an earlier
 * result that still holds, or the tests. The tests are two chains sharing one set of templates:
 * latency moves entries from `regions` to `latencyResults`, bandwidth moves the fastest of those
 * to `bandwidthResults`, and each handler starts the next region. Callbacks from worker threads
 * are posted to the main thread, which owns these lists. Numbers for the run, the region wait and
 * the query let late notices be dropped.
 */
#include "player/states/net_test_state.h"

#include "player/states/state_context.h"
#include "player/states/state_services.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/base/time.h"
#include "gamelink/base/thread_checker.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/schedule/game_schedule_helper.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/version/version.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"

#include <QMetaObject>
#include <QMetaType>
#include <QThread>

#include <new>

namespace {

using cg::client::env::kNetTestModule;
namespace codes = cg::client::player;

// `function` must be a string literal, because it is joined to "StateNetTest::" at compile time.
// The phase templates take their function names from constants and so call report_log directly.
#define NT_LOG(level, function, ...) \
    report_log((level), __FILE__, "StateNetTest::" function, __LINE__, __VA_ARGS__)

// Event, subscriber key; bound in this order, unbound in the reverse.
const char* const kEvents[][2] = {
    {"ui_sys_close", "ui_state_net_test_sys_close"},
    {"ui_state_hall", "ui_state_net_test_hall"},
    {"ui_retry_net_test", "ui_state_net_test_retry_net_test"},
    {"ui_retry_schedule", "ui_state_net_test_retry_schedule"},
};

const char* const kErrorPage = "ui/xml/net_test_error_common.xml";
const char* const kDocUploadingPage = "ui/xml/game_doc_uploading.xml";
// showError looks for this text anywhere in the code line, and a match selects kDocUploadingPage
// instead of the common error page.
const char* const kDocUploadingCode = "[6-50805-22022]";

const char* const kConnectDirectlyKey = "game:connect_cgs_directly";
const char* const kFixedRegionKey = "setting:region";
const char* const kFixedProxyKey = "game:proxy_ip";
// These three keys work in two ways. With a saved region and all three readable, preNetLatencyTest
// skips the tests altogether; otherwise a latency or download figure above 0 stands in for the
// measurement of its own phase.
const char* const kLatencyKey = "game:net_test_latency";
const char* const kDownloadKey = "game:net_test_download";
const char* const kUploadKey = "game:net_test_upload";

constexpr int kConnectTimeoutS = 2;
constexpr int kRequestTimeoutS = 10;

// A configured integer above 0, or 0.
int configuredFigure(cg::sys::config::IStorage* storage, const char* key) {
    int value = 0;
    if (storage == nullptr || !storage->hasKey(key) || !storage->getInt(key, &value)) return 0;
    // A configured 0 or -5 reads the same as a missing key, so the phase measures instead of using
    // it.
    return value > 0 ? value : 0;
}

// A configured non-empty text, or "".
std::string configuredText(cg::sys::config::IStorage* storage, const char* key) {
    std::string value;
    if (storage == nullptr || !storage->hasKey(key) || !storage->getString(key, &value)) return std::string();
    return value;
}

void reportTimeCost(bool hasError) { stateServices().timeCost->reportTimeCostBeforeGame(hasError); }

void endNetTestTime() { stateServices().timeCost->setNetTestEnd(NetTestServices::current().nowMs()); }

// The static local makes the registration run once, however often a phase starts.
void registerInt64() {
    // Queued 64-bit arguments need the alias the signals are declared with.
    static const int id = qRegisterMetaType<int64_t>("int64_t");
    (void)id;
}

}  // namespace

NetTestServices NetTestServices::production() {
    NetTestServices s;
    s.createLatencyTest = [] { return cg::client::env::NetLatencyTestFactory::create(); };
    s.releaseLatencyTest = [](cg::client::env::INetLatencyTest* test) {
        cg::client::env::NetLatencyTestFactory::release(test);
    };
    s.createBandwidthTest = [] { return cg::client::env::NetBandwidthTestFactory::create(); };
    s.releaseBandwidthTest = [](cg::client::env::INetBandwidthTest* test) {
        cg::client::env::NetBandwidthTestFactory::release(test);
    };
    s.regionList = Singleton<RegionList>::instance();
    s.storage = cg::sys::config::StorageFactory::instance();
    s.settings = Singleton<Settings>::instance();
    s.netType = [] { return static_cast<int>(cg::client::env::InfoFactory::instance()->getNetType()); };
    s.versionType = [] {
        // Without a version the type is 0, which preNetLatencyTest compares like any other type.
        Version* version = readVersionXml();
        return version != nullptr ? static_cast<int>(version->getType()) : 0;
    };
    s.nowMs = [] { return time_ms(); };
    s.schedule = Singleton<GameScheduleHelper>::instance();
    s.httpGet = [](const std::string& url, std::string& body, int& error, corekit::HttpCancel* cancel) {
        char* answer = nullptr;
        int length = 0;
        corekit::HttpCallOptions options;
        options.cancel = cancel;
        const bool ok = corekit::CGHttpRequestGet(url.c_str(), &answer, length, error, true, kConnectTimeoutS,
                                                  kRequestTimeoutS, options);
        // The bytes are copied out before the buffer is freed below. An empty answer leaves the
        // caller's body as it was, even when the request itself succeeded.
        if (answer != nullptr && length > 0) body.assign(answer, static_cast<size_t>(length));
        corekit::CGHttpFree(answer);
        return ok;
    };
    return s;
}

// Built on the first call rather than at program start, so the singletons are fetched only when
// needed. The reference is writable and shared: a member replaced through it changes what later
// calls in this state use.
NetTestServices& NetTestServices::current() {
    static NetTestServices services = production();
    return services;
}

StateNetTest::StateNetTest(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
    : QObject(nullptr),
      IState(id, context, dispatcher),
      m_netAttrsCancel(new corekit::HttpCancel),
      m_scheduleCancel(new corekit::HttpCancel) {
    // The limit fires once and ends the wait on the same path as the end of the pull. It passes
    // the current wait number, so it counts as the awaited notice; if the wait is already over
    // that number is 0 and the call does nothing.
    m_regionWaitLimit.setSingleShot(true);
    connect(&m_regionWaitLimit, &QTimer::timeout, this, [this] {
        NT_LOG(REPORT_LOG_WARNING, "waitForRegionList", "region list not pulled within %lld ms",
               static_cast<long long>(NetTestServices::current().regionListWaitMs));
        onRegionListReady(m_regionWait);
    });
}

// Both worker threads must be joined before the members go: the query thread uses this object, and
// destroying a joinable std::thread ends the program. Cancelling comes before each join so that
// the join need not sit out the request's own timeouts.
StateNetTest::~StateNetTest() {
    NT_LOG(REPORT_LOG_INFO, "~StateNetTest", "%s", "state speed test destruct");
    stopPreparation();
    if (scheduleThread.joinable()) {
        m_scheduleCancel->cancel();
        scheduleThread.join();
    }
    // Only the test objects are released here. The signal connections end with the QObject, so
    // stopPhase is not needed.
    releasePhase<LatencyPhase>();
    releasePhase<BandwidthPhase>();
    // A dialog that went to the context is the game state's; any other one
    // is still ours.
    if (netTestDialog != nullptr && (context == nullptr || context->getNetTestDialog() != netTestDialog))
        delete netTestDialog;
}

void StateNetTest::Enter() {
    // Leave reads `result` to decide about the dialog, so a value from an earlier visit must not
    // survive into this one.
    result = -1;
    bindCustomEvent();
    QString id, name;
    int type = 0;
    if (context == nullptr || !context->getGame(id, name, type)) {
        NT_LOG(REPORT_LOG_INFO, "Enter", "%s", "get selected game failed");
        reportTimeCost(true);
        finish(kResultExit);
        return;
    }
    gameId = id.toStdString();
    gameName = name.toStdString();
    gameType = type;
    NT_LOG(REPORT_LOG_INFO, "Enter", "game id %s, game name %s, game type %d", gameId.c_str(),
           gameName.c_str(), gameType);
    // An empty zone or signature in the context leaves the value this state already holds.
    if (!context->gameZone.isEmpty()) gameZone = context->gameZone.toStdString();
    if (!context->mibaoSig.isEmpty()) mibaoSig = context->mibaoSig.toStdString();
    if (!createUI()) {
        NT_LOG(REPORT_LOG_INFO, "Enter", "%s", "create ui failed");
        reportTimeCost(true);
        finish(kResultExit);
        return;
    }
    const Prepared prepared = preNetLatencyTest();
    // kPending means that the region list or the network attributes are still awaited;
    // onRegionListReady or onNetAttrsAnswer then calls endPreparation, so calling it here too
    // would report the outcome twice.
    if (prepared != Prepared::kPending) endPreparation(prepared == Prepared::kStarted);
}

void StateNetTest::Leave() {
    // The preparation is stopped first because its notices are what would start a new test or
    // schedule request behind the stops that follow.
    stopPreparation();
    stopNetLatencyTest();
    stopNetBandwidthTest();
    stopQueryIndexTimer();
    stopScheduleGame();
    if (netTestDialog != nullptr) {
        // The dialog may live on in the next state, so its signals are cut from this one in either
        // case.
        disconnect(netTestDialog, nullptr, this, nullptr);
        // Only an exit destroys the dialog. With another result it stays open for the state that
        // follows, and the destructor deletes it only if the context did not take it.
        if (result == kResultExit) {
            netTestDialog->closeWithoutBack();
            delete netTestDialog;
            netTestDialog = nullptr;
        }
    }
    chosenResults.clear();
    unbindCustomEvent();
}

void StateNetTest::bindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    // The callbacks run only while the state is bound, i.e. alive.
    events->bind(kEvents[0][0], kEvents[0][1], [this](std::string) { finish(kResultExit); });
    events->bind(kEvents[1][0], kEvents[1][1], [this](std::string) { finish(kResultExit); });
    events->bind(kEvents[2][0], kEvents[2][1], [this](std::string) { retryNetTest(); });
    events->bind(kEvents[3][0], kEvents[3][1], [this](std::string) { retrySchedule(); });
}

void StateNetTest::unbindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    // The count is cast to int because the loop runs down past 0; an unsigned index would never be
    // below it. With four rows, i goes 3, 2, 1, 0.
    for (int i = static_cast<int>(sizeof(kEvents) / sizeof(kEvents[0])) - 1; i >= 0; --i)
        events->unbind(kEvents[i][0], kEvents[i][1]);
}

// An existing dialog is shown again rather than replaced, so this can run more than once on the
// same one. Qt::UniqueConnection then keeps a second call from connecting a slot twice; it works
// here because the slots are member functions, not lambdas.
bool StateNetTest::createUI() {
    if (netTestDialog == nullptr) {
        netTestDialog = new (std::nothrow) NetTestDialog(nullptr);
        if (netTestDialog == nullptr) {
            NT_LOG(REPORT_LOG_ERROR, "createUI", "%s", "no enough memory");
            return false;
        }
    }
    netTestDialog->setSpeedTestThreshold(static_cast<int>(kDefaultMinBandwidthMbps),
                                         static_cast<int>(kDefaultMaxLatencyMs));
    netTestDialog->show();
    connect(netTestDialog, &NetTestDialog::toExit, this, &StateNetTest::onExit, Qt::UniqueConnection);
    connect(netTestDialog, &NetTestDialog::toReStartSpeedTest, this, &StateNetTest::onRetryNetTest,
            Qt::UniqueConnection);
    connect(netTestDialog, &NetTestDialog::toCancelQueue, this, &StateNetTest::onCancelQueue,
            Qt::UniqueConnection);
    return true;
}

// Tries the roads in a fixed order: direct connection, configured figures, then the region list
// followed by the stored result or the tests. The first road that applies decides, and its failure
// is returned instead of trying the next one.
StateNetTest::Prepared StateNetTest::preNetLatencyTest() {
    NetTestServices& s = NetTestServices::current();
    TimeCost* timeCost = stateServices().timeCost;
    testsStarted = false;
    timeCost->setStep(3);
    // One reading serves as both begin and end, so the test time starts out as zero length. Only
    // endNetTestTime moves the end, and any wait for the region list falls inside the measured
    // span.
    const int64_t now = s.nowMs();
    timeCost->setNetTestBegin(now);
    timeCost->setNetTestEnd(now);
    timeCost->setQueueBegin(0);
    timeCost->setQueueEnd(0);
    timeCost->setGameStartupBegin(0);
    timeCost->setGameStartupEnd(0);

    bool direct = false;
    if (s.storage != nullptr && s.storage->getBool(kConnectDirectlyKey, &direct) && direct) {
        timeCost->setStep(4);
        // The net test state is 0 when the tests are started, 1 when an earlier result makes them
        // unnecessary, and 2 on the direct and configured roads.
        timeCost->setNetTestState(2);
        // A started request is a start like any other: its result or error
        // ends the road, and the time cost is reported there, once.
        if (!directConnect()) {
            NT_LOG(REPORT_LOG_INFO, "preNetLatencyTest", "%s", "directConnect failed");
            return Prepared::kFailed;
        }
        showTestingAnimation();
        return Prepared::kStarted;
    }

    const std::string region = s.settings != nullptr ? s.settings->getRegion().toStdString() : std::string();
    int download = 0, upload = 0, latency = 0;
    // All three figures must be readable and a region must be saved in the settings; one missing
    // key sends the flow on to the region list. Unlike configuredFigure, this accepts 0 and
    // negative values, and the region is not looked up in the list.
    if (!region.empty() && s.storage != nullptr && s.storage->getInt(kDownloadKey, &download) &&
        s.storage->getInt(kUploadKey, &upload) && s.storage->getInt(kLatencyKey, &latency)) {
        timeCost->setStep(4);
        timeCost->setNetTestState(2);
        chosenResults.push_back(NetTestResult::withFigures(region, latency, download, upload));
        showTestingAnimation();
        const bool started = startScheduleGame();
        if (!started) NT_LOG(REPORT_LOG_INFO, "preNetLatencyTest", "%s", "start schedule game failed");
        return started ? Prepared::kStarted : Prepared::kFailed;
    }

    // Kept in a member because the choice between query and tests may be made only after the wait,
    // in onRegionListReady. Without a versionType function the stored result is checked.
    m_versionChecked = !s.versionType || s.versionType() != kVersionTypeNoStoredResults;
    waitForRegionList();
    // A number other than 0 means the wait is on. It is 0 when the list was usable at once, when
    // there is no list object, or when the wait could not be registered; the flow then goes on
    // without waiting.
    if (m_regionWait != 0) return Prepared::kPending;
    // The list was there already.
    if (m_versionChecked) {
        startNetAttrsQuery();
        return Prepared::kPending;
    }
    return startTests() ? Prepared::kStarted : Prepared::kFailed;
}

void StateNetTest::waitForRegionList() {
    RegionList* list = NetTestServices::current().regionList;
    m_regionWait = 0;
    if (list == nullptr || list->firstPullEnded() || !list->getRegionList().empty()) return;
    // Numbers start at 1 and are shared by all objects of this class, so 0 is free to mean "not
    // waiting" and no number is used twice.
    static uint64_t s_waits = 0;  // main thread only
    const uint64_t wait = ++s_waits;
    if (!list->callWhenFirstPullEnded(this, [this, wait] { onRegionListReady(wait); })) {
        NT_LOG(REPORT_LOG_WARNING, "waitForRegionList", "%s", "cannot wait for the region list");
        return;
    }
    m_regionWait = wait;
    NT_LOG(REPORT_LOG_INFO, "waitForRegionList", "%s", "waiting for the region list");
    // The limit bounds the wait. If it passes with the list still empty, the flow goes on, and
    // getRegions reports the missing regions should tests be needed.
    m_regionWaitLimit.start(static_cast<int>(NetTestServices::current().regionListWaitMs));
}

// The end of the pull and the time limit both lead here, and only the first counts. If wait 4
// times out, m_regionWait becomes 0 and the pull's later call with 4 is dropped; after a retry
// that waits as 5, a late 4 is dropped as well.
void StateNetTest::onRegionListReady(uint64_t wait) {
    if (wait == 0 || wait != m_regionWait) return;  // an earlier wait
    m_regionWait = 0;
    m_regionWaitLimit.stop();
    if (m_versionChecked) {
        startNetAttrsQuery();
        return;
    }
    endPreparation(startTests());
}

void StateNetTest::startNetAttrsQuery() {
    NetTestServices& s = NetTestServices::current();
    // Assigning to a std::thread that is still joinable ends the program, so an earlier thread is
    // joined before a new one is stored.
    if (m_netAttrsThread.joinable()) m_netAttrsThread.join();
    static uint64_t s_queries = 0;  // main thread only
    const uint64_t query = ++s_queries;
    m_netAttrsQuery = query;
    // stopPreparation leaves the cancel object cancelled, so it is reset for the new request. This
    // comes after the join, when no earlier request can be using it.
    m_netAttrsCancel->reset();
    const std::string url =
        (s.settings != nullptr ? s.settings->getApiService().toStdString() : std::string()) + kNetAttrsPath;
    // The function and the URL are copied for the worker, which then does not touch the shared
    // services. The cancel object is passed as a plain pointer; it stays valid because the thread
    // is joined before this object's members are destroyed.
    auto get = s.httpGet;
    corekit::HttpCancel* cancel = m_netAttrsCancel.get();
    m_netAttrsThread = std::thread([this, get, url, query, cancel] {
        std::string body;
        int error = 0;
        // A missing httpGet counts as a failed request, with error 0 and an empty body, and is
        // delivered like any other answer.
        const bool ok = get ? get(url, body, error, cancel) : false;
        // Delivered on the main thread; dropped with this object.
        QMetaObject::invokeMethod(
            this, [this, query, ok, error, body] { onNetAttrsAnswer(query, ok, error, body); },
            Qt::QueuedConnection);
    });
}

// Turns the answer into one of three steps: tests if the attributes can't be read, tests if
// isNetTestNeeded asks for them, or else the schedule request straight away. A failed query
// therefore costs a test but does not end the state.
void StateNetTest::onNetAttrsAnswer(uint64_t query, bool ok, int error, const std::string& body) {
    if (query != m_netAttrsQuery) return;  // a stopped preparation's
    m_netAttrsQuery = 0;
    // The worker's last act was to post this call, so the join is short.
    if (m_netAttrsThread.joinable()) m_netAttrsThread.join();
    bool started = false;
    if (!getCurrentNetAttrs(ok, error, body)) {
        NT_LOG(REPORT_LOG_INFO, "preNetLatencyTest", "%s", "get current net attrs failed");
        started = startTests();
    } else if (!isNetTestNeeded()) {
        TimeCost* timeCost = stateServices().timeCost;
        timeCost->setStep(4);
        timeCost->setNetTestState(1);
        showTestingAnimation();
        started = startScheduleGame();
        if (!started) NT_LOG(REPORT_LOG_INFO, "preNetLatencyTest", "%s", "start schedule game failed");
    } else {
        NT_LOG(
            REPORT_LOG_INFO, "preNetLatencyTest", "%s",
            "last net test result is valid, but env had changed or result is out of date, we need net test "
            "again");
        started = startTests();
    }
    endPreparation(started);
}

// Ends a region wait or a query that is under way, and does nothing harmful if there is none.
// Setting the numbers to 0 also covers answers already in the event queue, since real ones start
// at 1; joining the thread alone would not stop those.
void StateNetTest::stopPreparation() {
    m_regionWait = 0;
    m_regionWaitLimit.stop();
    m_netAttrsQuery = 0;
    if (m_netAttrsThread.joinable()) {
        m_netAttrsCancel->cancel();
        m_netAttrsThread.join();
    }
}

// A failed start needs no page here: startNetLatencyTest has by then shown an error page or asked
// to leave the state.
bool StateNetTest::startTests() {
    if (startNetLatencyTest()) {
        testsStarted = true;
        return true;
    }
    NT_LOG(REPORT_LOG_INFO, "preNetLatencyTest", "%s", "start net latency test failed");
    return false;
}

// Closes the preparation for the immediate and the pending roads alike. A failure only adds the
// time-cost report; showing it to the user is left to the step that failed.
void StateNetTest::endPreparation(bool started) {
    if (started) {
        NT_LOG(REPORT_LOG_INFO, "Enter", "%s", "start net latency test ok");
        return;
    }
    NT_LOG(REPORT_LOG_INFO, "Enter", "%s", "pre net latency test failed");
    reportTimeCost(true);
}

// Fills `regions` by priority: a configured region with a proxy gives one entry built from the
// configuration, a configured region alone gives its entries in the list, a saved region gives its
// first entry, and otherwise the whole list is taken.
bool StateNetTest::getRegions() {
    NetTestServices& s = NetTestServices::current();
    regions.clear();
    std::list<RegionEntry> list;
    if (s.regionList != nullptr) list = s.regionList->getRegionList();
    // Checked before the configuration, so even a configured region with its own proxy needs a
    // list that is not empty.
    if (list.empty()) {
        NT_LOG(REPORT_LOG_WARNING, "getRegions", "%s", "no valid region");
        return false;
    }
    const std::string fixed = configuredText(s.storage, kFixedRegionKey);
    const std::string proxy = configuredText(s.storage, kFixedProxyKey);
    if (!fixed.empty() && !proxy.empty()) {
        regions.push_back(RegionEntry{fixed, kConfiguredRegionName, proxy, kConfiguredProxyPort});
        return true;
    }
    if (!fixed.empty()) {
        // Every entry of the zone is taken, so a zone listed with two proxies gives two
        // candidates. A configured zone missing from the list fails; it does not fall back to the
        // whole list as a saved one does.
        for (const RegionEntry& entry : list)
            if (entry.zoneId == fixed) regions.push_back(entry);
        return !regions.empty();
    }
    const std::string saved = s.settings != nullptr ? s.settings->getRegion().toStdString() : std::string();
    if (!saved.empty()) {
        for (const RegionEntry& entry : list) {
            if (entry.zoneId == saved) {
                regions.push_back(entry);
                break;
            }
        }
        if (regions.empty()) {
            NT_LOG(REPORT_LOG_INFO, "getRegions", "%s", "no previous region, change to auto mode");
            // settings can't be null here, because `saved` was read from it. Clearing the saved
            // region makes later calls go straight to the whole list.
            s.settings->setRegion(QString());
        }
    }
    if (regions.empty()) regions = list;
    return true;
}

// ---- The two test phases: what tells them apart

// The latency phase: every candidate region, in `regions`; its results go
// to `latencyResults`, and once the candidates are used up the bandwidth
// phase begins.
struct StateNetTest::LatencyPhase {
    using Test = cg::client::env::INetLatencyTest;
    static constexpr const char* kName = "latency";
    static constexpr const char* kStart = "StateNetTest::startNetLatencyTest";
    static constexpr const char* kNext = "StateNetTest::nextNetLatencyTest";
    static constexpr const char* kError = "StateNetTest::onLatencyTestError";
    // The level is a phase constant because the two phases log a missing test object differently:
    // an error here, information for bandwidth.
    static constexpr int kNoMemoryLevel = REPORT_LOG_ERROR;
    static constexpr const char* kNextFailed = "next net latency test failed";
    static constexpr const char* kNoRegion = "no region to test for latency";
    static constexpr const char* kStartFailed = "start test failed for";
    static constexpr const char* kNoneStarted = "no region can start test latency";

    // Pointers to members let the shared templates reach this phase's test, lists, signals and
    // slots through `this->*`. A new phase needs the same set of names, or the templates won't
    // compile for it.
    static constexpr auto kTest = &StateNetTest::latencyTest;
    static constexpr auto kQueue = &StateNetTest::regions;
    static constexpr auto kMeasured = &StateNetTest::latencyResults;
    static constexpr auto kCreate = &NetTestServices::createLatencyTest;
    static constexpr auto kRelease = &NetTestServices::releaseLatencyTest;
    static constexpr auto kResultSignal = &StateNetTest::toLatencyTestResult;
    static constexpr auto kResultSlot = &StateNetTest::onLatencyTestResult;
    static constexpr auto kErrorSignal = &StateNetTest::toLatencyTestError;
    // The name has two overloads. The signal must reach the QString one, which handles the error
    // on the main thread; the const char* one is the test's callback and would only post again.
    static constexpr auto kErrorSlot = qOverload<int, int, int, QString>(&StateNetTest::onLatencyTestError);

    // Before the chain: a chain fed by configured figures ends inside the
    // start, and the page it ends on must stay on top.
    static void beforeChain(StateNetTest& s) { s.showTestingAnimation(); }
    // A configured figure stands in for the measurement: true once emitted
    // (the result handler has then run).
    static bool emitConfigured(StateNetTest& s) {
        const int configured = configuredFigure(NetTestServices::current().storage, kLatencyKey);
        if (configured <= 0) return false;
        // The slot runs inside this emit, since both ends are on the main thread, and it calls
        // nextPhase for the next region. With 25 configured and three regions, three emits nest,
        // each region gets 25 ms, and the stable sort keeps the list's order.
        emit s.toLatencyTestResult(configured);
        return true;
    }
    // The candidates are used up, after a result or an error.
    static void moveOn(StateNetTest& s, const char* function) {
        // When the bandwidth start fails it has already shown its page or asked to leave, so only
        // the time cost is left to close.
        if (s.startNetBandwidthTest()) return;
        report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__, "%s", "start net bandwidth test failed");
        endNetTestTime();
        reportTimeCost(true);
    }
};

// The bandwidth phase: the fastest regions of the latency phase, in
// `latencyResults`; its results go to `bandwidthResults`, and once those
// regions are used up the schedule request begins.
struct StateNetTest::BandwidthPhase {
    using Test = cg::client::env::INetBandwidthTest;
    static constexpr const char* kName = "bandwidth";
    static constexpr const char* kStart = "StateNetTest::startNetBandwidthTest";
    static constexpr const char* kNext = "StateNetTest::nextNetBandwidthTest";
    static constexpr const char* kError = "StateNetTest::onBandwidthTestError";
    static constexpr int kNoMemoryLevel = REPORT_LOG_INFO;
    static constexpr const char* kNextFailed = "next net bandwidth test failed";
    static constexpr const char* kNoRegion = "no region to test for bandwidth";
    static constexpr const char* kStartFailed = "start bandwidth test failed for";
    static constexpr const char* kNoneStarted = "no region can start test bandwidth";

    static constexpr auto kTest = &StateNetTest::bandwidthTest;
    // This is the same list the latency phase fills as kMeasured. Stopping the bandwidth phase
    // therefore also throws away the latency results.
    static constexpr auto kQueue = &StateNetTest::latencyResults;
    static constexpr auto kMeasured = &StateNetTest::bandwidthResults;
    static constexpr auto kCreate = &NetTestServices::createBandwidthTest;
    static constexpr auto kRelease = &NetTestServices::releaseBandwidthTest;
    static constexpr auto kResultSignal = &StateNetTest::toBandwidthTestResult;
    static constexpr auto kResultSlot = &StateNetTest::onBandwidthTestResult;
    static constexpr auto kErrorSignal = &StateNetTest::toBandwidthTestError;
    static constexpr auto kErrorSlot = qOverload<int, int, int, QString>(&StateNetTest::onBandwidthTestError);

    // The animation is already running from the latency phase.
    static void beforeChain(StateNetTest&) {}
    static bool emitConfigured(StateNetTest& s) {
        cg::sys::config::IStorage* storage = NetTestServices::current().storage;
        // Only the download figure decides whether the measurement is replaced. It is used for
        // maximum, minimum and average alike, so 50000 is passed on three times.
        const int download = configuredFigure(storage, kDownloadKey);
        if (download <= 0) return false;
        int upload = 0;
        if (storage != nullptr) storage->getInt(kUploadKey, &upload);
        emit s.toBandwidthTestResult(download, download, download, upload, upload, upload);
        return true;
    }
    // The regions are used up after an error: the choice is asked first,
    // and the time-cost step stays where it was when it refuses.
    static void moveOn(StateNetTest& s, const char* function) {
        if (s.onBeforeStartSchedule()) {
            endNetTestTime();
            stateServices().timeCost->setStep(4);
            if (!s.startScheduleGame()) {
                report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__, "%s", "start schedule game failed");
                reportTimeCost(true);
            }
        } else {
            report_log(REPORT_LOG_INFO, __FILE__, function, __LINE__, "%s", "onBeforeStartSchedule failed");
            endNetTestTime();
            reportTimeCost(true);
        }
    }
};

// ---- The steps both phases take

template <class Phase>
bool StateNetTest::startPhase() {
    // A reference to the member pointer, so that a created object is stored in the state and later
    // found by releasePhase. The same object serves all regions of the phase.
    typename Phase::Test*& test = this->*Phase::kTest;
    if (test == nullptr) {
        const auto& create = NetTestServices::current().*Phase::kCreate;
        test = create ? create() : nullptr;
        if (test == nullptr) {
            report_log(Phase::kNoMemoryLevel, __FILE__, Phase::kStart, __LINE__, "%s", "no enough memory");
            finish(kResultExit);
            return false;
        }
    }
    registerInt64();
    // The connections must stand before the chain begins, because a configured figure is emitted
    // inside nextPhase and would otherwise reach no handler.
    connect(this, Phase::kResultSignal, this, Phase::kResultSlot, Qt::UniqueConnection);
    connect(this, Phase::kErrorSignal, this, Phase::kErrorSlot, Qt::UniqueConnection);
    Phase::beforeChain(*this);
    // True means the chain took a step, not that it is still running: with configured figures it
    // may have gone all the way to the schedule request, or to an error page, before this returns.
    if (nextPhase<Phase>()) return true;
    report_log(REPORT_LOG_INFO, __FILE__, Phase::kStart, __LINE__, "%s", Phase::kNextFailed);
    releasePhase<Phase>();
    showErrorCode(kNetTestModule, codes::kNetTestCannotStart, 0);
    return false;
}

// Starts the first entry of the queue that accepts a start. The phase's test object must exist, so
// startPhase has to come first. False means that the queue is empty, either from the outset or
// because every start was refused.
template <class Phase>
bool StateNetTest::nextPhase() {
    auto& queue = this->*Phase::kQueue;
    if (queue.empty()) {
        report_log(REPORT_LOG_INFO, __FILE__, Phase::kNext, __LINE__, "%s", Phase::kNoRegion);
        return false;
    }
    if (Phase::emitConfigured(*this)) return true;
    typename Phase::Test* test = this->*Phase::kTest;
    while (!queue.empty()) {
        // The entry stays at the front while it is under test. The callbacks don't name their
        // region, so the handlers rely on the front being the one measured, and they remove it.
        const auto& entry = queue.front();
        // A test may still count as running after its result has arrived. The scripted one does
        // until it is stopped, and answers a start meanwhile with true without starting anything,
        // which would stall the chain.
        if (test->isRunning()) test->stop();
        // The number changes after the stop and before the start. Notices of the previous region
        // carry the old number and are dropped, while the new worker already reads the new one.
        newRun();
        if (test->start(entry.proxyIp.c_str(), entry.proxyPort, this)) return true;
        report_log(REPORT_LOG_INFO, __FILE__, Phase::kNext, __LINE__, "%s %s:%d", Phase::kStartFailed,
                   entry.proxyIp.c_str(), entry.proxyPort);
        // A refused region is dropped without a result or an error report. With A refusing and B
        // accepting, B is at the front when this returns true.
        queue.pop_front();
    }
    report_log(REPORT_LOG_INFO, __FILE__, Phase::kNext, __LINE__, "%s", Phase::kNoneStarted);
    return false;
}

template <class Phase>
void StateNetTest::stopPhase() {
    // Releasing comes first so that the worker is stopped before the signals are cut. The emptied
    // queue makes a handler that is still called return at its own check.
    releasePhase<Phase>();
    disconnect(this, Phase::kResultSignal, this, Phase::kResultSlot);
    disconnect(this, Phase::kErrorSignal, this, Phase::kErrorSlot);
    (this->*Phase::kQueue).clear();
}

template <class Phase>
void StateNetTest::releasePhase() {
    typename Phase::Test*& test = this->*Phase::kTest;
    if (test == nullptr) return;
    // The test is stopped before it is released, since its callbacks point to this object. The
    // number is raised last, so notices posted up to the end of the stop belong to the old run.
    test->stop();
    const auto& release = NetTestServices::current().*Phase::kRelease;
    if (release)
        release(test);
    else
        delete test;
    test = nullptr;
    newRun();
}

// Drops the failed region and carries on with what is left. With A measured and B failing last,
// the phase moves on with A alone; if no region has a result and none is left, the page shows this
// last error.
template <class Phase>
void StateNetTest::onPhaseError(int sub_module, int code, int sub_code, const QString& msg) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    const std::string text = msg.toStdString();
    report_log(REPORT_LOG_ERROR, __FILE__, Phase::kError, __LINE__, "%s test error %d-%d-%d, %s",
               Phase::kName, sub_module, code, sub_code, text.c_str());
    // Each region's failure is reported, even when the chain goes on and the user sees nothing of
    // it.
    stateServices().reportError(sub_module, code, sub_code, text);
    auto& queue = this->*Phase::kQueue;
    if (queue.empty()) return;  // nothing under test: a notice of an ended run
    queue.pop_front();
    if (!queue.empty() || !(this->*Phase::kMeasured).empty()) {
        // nextPhase can empty the queue through refused starts. The phase then moves on as well,
        // even with no results; for latency, startNetBandwidthTest catches that case.
        if (!queue.empty() && nextPhase<Phase>()) return;
        Phase::moveOn(*this, Phase::kError);
        return;
    }
    endNetTestTime();
    reportTimeCost(true);
    showErrorCode(sub_module, code, sub_code);
}

template <class... Params, class... Args>
void StateNetTest::postToMainThread(void (StateNetTest::*signal)(Params...), Args... args) {
    // Read on the calling thread when the notice is made, and compared again on the main thread
    // when it is delivered. A stop or a new region in between raises m_run, so a late result is
    // not credited to the wrong region.
    const uint64_t run = m_run.load();
    QMetaObject::invokeMethod(
        this,
        [this, run, signal, args...] {
            if (run == m_run.load()) emit(this->*signal)(args...);
        },
        Qt::QueuedConnection);
}

// ---- The latency chain

bool StateNetTest::startNetLatencyTest() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    stateServices().timeCost->setNetTestState(0);
    if (!getRegions()) {
        NT_LOG(REPORT_LOG_INFO, "startNetLatencyTest", "%s", "get regions failed");
        showErrorCode(kNetTestModule, codes::kNetTestNoRegion, 0);
        return false;
    }
    return startPhase<LatencyPhase>();
}

bool StateNetTest::nextNetLatencyTest() { return nextPhase<LatencyPhase>(); }

void StateNetTest::stopNetLatencyTest() { stopPhase<LatencyPhase>(); }

// Runs twice for a worker's result: first on the worker, which only posts, and then on the main
// thread as the slot of the posted signal. The lists are touched only in the second pass.
void StateNetTest::onLatencyTestResult(int64_t latency) {
    // On a test's worker the chain goes on from the event loop.
    if (QThread::currentThread() != thread()) {
        postToMainThread(&StateNetTest::toLatencyTestResult, latency);
        return;
    }
    if (regions.empty()) {
        NT_LOG(REPORT_LOG_WARNING, "onLatencyTestResult", "%s", "no region under test, result dropped");
        return;
    }
    if (latency < 0) {
        // Not one connect completed: the core says so with a negative figure.
        const RegionEntry& entry = regions.front();
        const std::string text =
            "net latency test failed, " + entry.proxyIp + ":" + std::to_string(entry.proxyPort);
        // The QString argument picks the overload that handles the error at once. That one removes
        // the region from the queue, so it must not be removed here too.
        onLatencyTestError(kNetTestModule, codes::kNetTestLatencyFailed, 0, QString::fromStdString(text));
        return;
    }
    NetTestResult measured(regions.front());
    measured.latency = latency;
    regions.pop_front();
    latencyResults.push_back(measured);
    // With [A, B] queued, A's result starts B and returns. After B's result, or if B refuses to
    // start, the chain moves on to bandwidth with what was measured.
    if (!regions.empty() && nextNetLatencyTest()) return;
    LatencyPhase::moveOn(*this, "StateNetTest::onLatencyTestResult");
}

// Posts whatever thread it is called on. The text is copied into a QString first, because the
// pointer need not outlive the callback.
void StateNetTest::onLatencyTestError(int sub_module, int code, int sub_code, const char* msg) {
    postToMainThread(&StateNetTest::toLatencyTestError, sub_module, code, sub_code,
                     QString::fromUtf8(msg != nullptr ? msg : ""));
}

void StateNetTest::onLatencyTestError(int sub_module, int code, int sub_code, QString msg) {
    onPhaseError<LatencyPhase>(sub_module, code, sub_code, msg);
}

// ---- The bandwidth chain

bool StateNetTest::startNetBandwidthTest() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    // Reached with no results when, for example, A fails and B, the only one left, refuses to
    // start: the latency phase moves on without having measured anything.
    if (latencyResults.empty()) {
        NT_LOG(REPORT_LOG_INFO, "startNetBandwidthTest", "%s", "regions result empty");
        showErrorCode(kNetTestModule, codes::kNetTestNoMeasuredRegion, 0);
        return false;
    }
    // Fastest first; equal latencies keep the order they were measured in
    // (list::sort is stable).
    latencyResults.sort([](const NetTestResult& a, const NetTestResult& b) { return a.latency < b.latency; });
    while (latencyResults.size() > kBandwidthRegions) latencyResults.pop_back();
    return startPhase<BandwidthPhase>();
}

bool StateNetTest::nextNetBandwidthTest() { return nextPhase<BandwidthPhase>(); }

void StateNetTest::stopNetBandwidthTest() { stopPhase<BandwidthPhase>(); }

void StateNetTest::onBandwidthTestResult(int64_t dl_max, int64_t dl_min, int64_t dl_avg, int64_t ul_max,
                                         int64_t ul_min, int64_t ul_avg) {
    if (QThread::currentThread() != thread()) {
        postToMainThread(&StateNetTest::toBandwidthTestResult, dl_max, dl_min, dl_avg, ul_max, ul_min,
                         ul_avg);
        return;
    }
    if (latencyResults.empty()) {
        NT_LOG(REPORT_LOG_WARNING, "onBandwidthTestResult", "%s", "no region under test, result dropped");
        return;
    }
    // The copy keeps the region and the latency from the first phase, so an entry in
    // bandwidthResults carries both measurements.
    NetTestResult measured = latencyResults.front();
    latencyResults.pop_front();
    measured.dl_max = dl_max;
    measured.dl_min = dl_min;
    measured.dl_avg = dl_avg;
    measured.ul_max = ul_max;
    measured.ul_min = ul_min;
    measured.ul_avg = ul_avg;
    bandwidthResults.push_back(measured);
    // The next region is tried first; if all the remaining ones refuse to start, the choice is
    // made from the results so far.
    if (!latencyResults.empty() && nextNetBandwidthTest()) return;
    // After a result the test's end and the step come before the choice.
    endNetTestTime();
    stateServices().timeCost->setStep(4);
    if (onBeforeStartSchedule()) {
        if (!startScheduleGame()) {
            NT_LOG(REPORT_LOG_INFO, "onBandwidthTestResult", "%s", "start schedule game failed");
            reportTimeCost(true);
        }
    } else {
        NT_LOG(REPORT_LOG_INFO, "onBandwidthTestResult", "%s", "onBeforeStartSchedule failed");
        reportTimeCost(true);
    }
}

void StateNetTest::onBandwidthTestError(int sub_module, int code, int sub_code, const char* msg) {
    postToMainThread(&StateNetTest::toBandwidthTestError, sub_module, code, sub_code,
                     QString::fromUtf8(msg != nullptr ? msg : ""));
}

void StateNetTest::onBandwidthTestError(int sub_module, int code, int sub_code, QString msg) {
    onPhaseError<BandwidthPhase>(sub_module, code, sub_code, msg);
}

// Goes through the whole preparation again, so changed configuration, a new region list or a
// stored result can lead to another road than before. The stops come first because the preparation
// starts from empty queues and an empty chosenResults.
void StateNetTest::retryNetTest() {
    stopPreparation();
    stopNetLatencyTest();
    stopNetBandwidthTest();
    stopScheduleGame();
    stopQueryIndexTimer();
    chosenResults.clear();
    const Prepared prepared = preNetLatencyTest();
    if (prepared != Prepared::kPending) endPreparation(prepared == Prepared::kStarted);
}

// Unlike retryNetTest, this goes straight to the latency tests: the direct road, the configured
// road, the wait for the region list and the stored result are all passed over.
void StateNetTest::onRetryNetTest() {
    stopPreparation();
    stopNetLatencyTest();
    stopNetBandwidthTest();
    stopScheduleGame();
    stopQueryIndexTimer();
    chosenResults.clear();
    if (startNetLatencyTest())
        NT_LOG(REPORT_LOG_INFO, "onRetryNetTest", "%s", "start net latency test ok");
    else
        NT_LOG(REPORT_LOG_INFO, "onRetryNetTest", "%s", "start net latency test failed");
}

void StateNetTest::onExit() {
    reportTimeCost(false);
    finish(kResultExit);
}

// chosenResults is kept, unlike in the two test retries, so the choice already made is still there
// for the new request.
void StateNetTest::retrySchedule() {
    stopNetLatencyTest();
    stopNetBandwidthTest();
    stopScheduleGame();
    stopQueryIndexTimer();
    if (!startScheduleGame()) NT_LOG(REPORT_LOG_INFO, "retrySchedule", "%s", "start schedule game failed");
}

void StateNetTest::showErrorCode(int module, int code, int subCode) {
    showError(errorCodeLine(module, code, subCode));
}

void StateNetTest::showError(const std::string& codeText) {
    // The dialog is hidden, not closed, so a retry can use the same object again.
    if (netTestDialog != nullptr) netTestDialog->hide();
    const char* file = codeText.find(kDocUploadingCode) != std::string::npos ? kDocUploadingPage : kErrorPage;
    auto* page = new (std::nothrow) cg::ui::custom::CommonDialog(file, nullptr);
    if (page == nullptr) {
        NT_LOG(REPORT_LOG_ERROR, "showError", "%s", "no enough memory");
        finish(kResultExit);
        return;
    }
    // Named after its file, so a reader of the window list knows the page.
    page->setObjectName(QString::fromLatin1(file));
    page->setLabelText("code", codeText);
    page->show();
}

void StateNetTest::finish(int value) {
    // Set before the change is requested, because Leave decides by it whether the dialog is
    // destroyed.
    result = value;
    requestChangeState();
}

void StateNetTest::showTestingAnimation() {
    if (netTestDialog == nullptr) return;
    // Three candidates give the base time plus three times the time per region. Roads that get
    // here before getRegions has filled the list show the base time alone.
    const int time = kAnimationBaseMs + static_cast<int>(regions.size()) * kAnimationPerRegionMs;
    emit netTestDialog->toShowTestingAnimation(true, time);
}

// Atomic because workers read the number in postToMainThread while the main thread raises it.
void StateNetTest::newRun() { m_run.fetch_add(1); }
