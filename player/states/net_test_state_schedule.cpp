// The network-test state's second half: the schedule request on its own
// thread, the queue, the schedule error pages, leaving the queue, and the
// direct connection (see net_test_state.h).

#include "player/states/state_context.h"
#include "player/states/net_test_state.h"
#include "player/states/state_services.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/base/version.h"
#include "gamelink/base/thread_checker.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/schedule/game_schedule_helper.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/setting/settings.h"
#include "morvacommon/widgets/custom/common_dialog.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

namespace codes = cg::client::player;

// The function argument must be a string literal, because it is joined to the class name by
// literal concatenation. The first of the remaining arguments is the format, so plain messages are
// passed through "%s".
#define NT_LOG(level, function, ...) \
    report_log((level), __FILE__, "StateNetTest::" function, __LINE__, __VA_ARGS__)

const char* const kSessionErrorPage = "ui/xml/net_test_error_session.xml";
const char* const kSignatureErrorPage = "ui/xml/net_test_signiture_invalid.xml";
// Both ends belong to the range, and it is compared with the sub code of an error, not with its
// code. 22005 to 22008 have no page of their own.
constexpr int kSessionErrorFirst = 22001;
constexpr int kSessionErrorLast = 22004;
constexpr int kSignatureInvalid = 22009;
// Errors in a row after which a queued player sees the error page.
constexpr int kQueueErrorLimit = 3;

const char* const kProxyIpKey = "game:proxy_ip";
const char* const kProxyPortKey = "game:proxy_port";
const char* const kCgsIpKey = "game:cgs_ip";
const char* const kDownloadKey = "game:net_test_download";
const char* const kUploadKey = "game:net_test_upload";
const char* const kLatencyKey = "game:net_test_latency";
// Figures for a connection that is not measured: 32 * 1048576 down, 3 * 1048576 up and 3 ms. They
// stand as they are when there is no storage.
constexpr int64_t kDirectDownload = 33554432;
constexpr int64_t kDirectUpload = 3145728;
constexpr int64_t kDirectLatency = 3;

// Building a std::string from a null pointer is undefined, so null becomes empty text here.
std::string text(const char* value) { return value != nullptr ? value : ""; }

// A missing key gives empty text. Callers that turn it into a number with atoi then get 0, which
// for the queue index means no place in a queue.
std::string resultText(const ScheduleResult& result, int key) {
    auto it = result.find(key);
    return it != result.end() ? it->second : std::string();
}

// A part of the option text must not add or end fields of its own.
bool fitsOptionText(const std::string& value) {
    // The bytes are read as unsigned because plain char may be signed: the byte 0xE4 would then be
    // -28, below 0x20, and non-ASCII text would be refused. Empty text passes.
    for (unsigned char c : value)
        if (c == '&' || c == '=' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The leave-queue requests still running, process-wide.
struct QueueExits {
    // Guards the running count. The count changes under this lock and done is signalled under it,
    // so a waiter cannot miss the last request ending.
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
    // Abandons every running request at the program's end; reset once none
    // runs, so later requests (a test's next case) are made again.
    corekit::HttpCancel cancel;
};
// All states share this one object, and the background threads reach it too. The language makes
// the first initialisation of a function's static thread-safe.
QueueExits& queueExits() {
    // Never destroyed: a request may still run while the process ends.
    static QueueExits* exits = new QueueExits;
    return *exits;
}

}  // namespace

// Returns true as soon as no request runs, at once if none was ever started, and false if some
// still run after the time given. Waiting on the count rather than on the signal covers spurious
// wake-ups.
bool StateNetTest::waitForQueueExits(int timeoutMs) {
    QueueExits& exits = queueExits();
    std::unique_lock<std::mutex> lock(exits.lock);
    return exits.done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return exits.running == 0; });
}

// The request outlives the state that makes it, so the thread works on copies and never touches a
// StateNetTest. The helper is held as a plain pointer and must stay alive until the request has
// ended.
void StateNetTest::leaveQueueInBackground(GameScheduleHelper* helper,
                                          const morva::platform::LaunchCredentials& credentials,
                                          const std::string& zone, const std::string& game,
                                          const std::string& token) {
    QueueExits& exits = queueExits();
    {
        std::lock_guard<std::mutex> lock(exits.lock);
        // Counted before the thread exists. If the thread counted itself, a wait begun right after
        // this call could see 0 and return while the request was about to start.
        ++exits.running;
    }
    std::thread([helper, credentials, zone, game, token] {
        int error = 0;
        // The result is not used, as the player has left by now. The shared cancel lets
        // finishQueueExits end this call early.
        helper->requestCancelQueue(credentials, zone, game, token, error, &queueExits().cancel);
        QueueExits& running = queueExits();
        std::lock_guard<std::mutex> lock(running.lock);
        --running.running;
        running.done.notify_all();
    }).detach();
}

// Waits, then cancels, then waits again, so the call is bounded by the sum of both times: with
// 2000 and 500 it returns after about 2500 ms at the latest. False means that a request is still
// running even after the cancel.
bool StateNetTest::finishQueueExits(int waitMs, int cancelWaitMs) {
    if (waitForQueueExits(waitMs)) return true;
    NT_LOG(REPORT_LOG_WARNING, "finishQueueExits", "leaving the queue takes over %d ms, abandoned", waitMs);
    QueueExits& exits = queueExits();
    exits.cancel.cancel();
    if (!waitForQueueExits(cancelWaitMs)) {
        NT_LOG(REPORT_LOG_ERROR, "finishQueueExits", "%s", "a leave-queue request does not end");
        return false;
    }
    std::lock_guard<std::mutex> lock(exits.lock);
    // Another request may have started between the end of the wait and this lock. The cancel then
    // stays set, since a reset would take it back for that request as well.
    if (exits.running == 0) exits.cancel.reset();
    return true;
}

// Takes the addresses from the configuration and skips the tests, but still goes through the
// schedule request. A cgs address is required; without one the state finishes with the exit
// result. An empty proxy address is accepted.
bool StateNetTest::directConnect() {
    NetTestServices& s = NetTestServices::current();
    cg::sys::config::IStorage* storage = s.storage;
    std::string configuredProxy, configuredCgs;
    // Starts from the present port, so that it is kept when there is no storage. The two addresses
    // start empty instead and replace what the state held.
    int port = proxyPort;
    if (storage != nullptr) {
        storage->getString(kProxyIpKey, &configuredProxy);
        storage->getInt(kProxyPortKey, &port);
        storage->getString(kCgsIpKey, &configuredCgs);
    }
    proxyIp = configuredProxy;
    proxyPort = port;
    cgsIp = configuredCgs;
    if (cgsIp.empty()) {
        NT_LOG(REPORT_LOG_INFO, "directConnect", "%s", "can not connectDirectly");
        finish(kResultExit);
        return false;
    }
    // Set before the reads, so that each figure has a value with no storage at hand.
    int64_t download = kDirectDownload, upload = kDirectUpload, latency = kDirectLatency;
    if (storage != nullptr) {
        storage->getInt64(kDownloadKey, &download);
        storage->getInt64(kUploadKey, &upload);
        storage->getInt64(kLatencyKey, &latency);
    }
    const std::string region = s.settings != nullptr ? s.settings->getRegion().toStdString() : std::string();
    NetTestResult direct = NetTestResult::withFigures(region, latency, download, upload);
    direct.proxyIp = proxyIp;
    direct.proxyPort = proxyPort;
    // The request takes its zones from this list, so the direct result has to be in it before
    // startScheduleGame runs. Its zone is the saved region, which may be empty.
    chosenResults.push_back(direct);
    if (!startScheduleGame()) {
        NT_LOG(REPORT_LOG_INFO, "directConnect", "%s", "start schedule game failed");
        return false;
    }
    return true;
}

// Starts one request on its own thread and returns at once. The outcome comes back to the main
// thread as toScheduleGameResult or toScheduleGameError. False means that the previous thread has
// not been joined yet.
bool StateNetTest::startScheduleGame() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    // A thread that has finished stays joinable until it is joined, so stopScheduleGame must come
    // between two requests. Both outcome handlers call it first for that reason.
    if (scheduleThread.joinable()) {
        NT_LOG(REPORT_LOG_INFO, "startScheduleGame", "%s", "schedule game thread is running");
        return false;
    }
    // The queue repeats the request, and a second connection would run the handler twice for one
    // answer.
    connect(this, &StateNetTest::toScheduleGameResult, this, &StateNetTest::onScheduleGameResult,
            Qt::UniqueConnection);
    connect(this, &StateNetTest::toScheduleGameError, this, &StateNetTest::onScheduleGameError,
            Qt::UniqueConnection);
    // stopScheduleGame leaves the cancel set if it had a thread to end. Without the reset the new
    // request would be taken for an abandoned one.
    m_scheduleCancel->reset();
    // fetch_add returns the old number, so a count of 4 gives run 5. Stopping moves the count to
    // 6, and whatever run 5 has posted no longer matches.
    const uint64_t run = m_scheduleRun.fetch_add(1) + 1;
    // The request is made here, on the main thread, with the credentials as
    // the context holds them now; the thread never touches the context.
    ScheduleRequest request;
    for (const NetTestResult& chosen : chosenResults) request.zones.push_back(chosen.zoneId);
    request.gameId = gameId;
    request.gameZoneId = gameZone;
    request.mbaSig = mibaoSig;
    // Empty on the first request. Later it is the token of the last answer, by which a queued
    // player keeps the place.
    request.queueToken = queueToken;
    if (context != nullptr) request.credentials = context->credentials;
    scheduleThread = std::thread(&StateNetTest::scheduleTh, this, run, std::move(request));
    return true;
}

// Can be called with no thread running; the number still moves on and the connections are still
// removed. chosenResults is kept on purpose, because the next request from the queue sends the
// same zones.
void StateNetTest::stopScheduleGame() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    if (scheduleThread.joinable()) {
        // A request still running is abandoned at once; its answer, should
        // one have been posted already, carries an old number and is dropped.
        m_scheduleCancel->cancel();
        // The main thread blocks here until the worker returns. This cannot deadlock on the
        // worker's answers, as it posts them to the event loop and does not wait for them to be
        // handled.
        scheduleThread.join();
    }
    m_scheduleRun.fetch_add(1);
    disconnect(this, &StateNetTest::toScheduleGameResult, this, &StateNetTest::onScheduleGameResult);
    disconnect(this, &StateNetTest::toScheduleGameError, this, &StateNetTest::onScheduleGameError);
    bandwidthResults.clear();
}

// Runs on the worker thread and writes its findings straight into the state's members without a
// lock. The outcome handlers read them after stopScheduleGame has joined this thread, an order
// that must be kept.
void StateNetTest::scheduleTh(uint64_t run, ScheduleRequest request) {
    NetTestServices& s = NetTestServices::current();
    GameScheduleHelper* helper = s.schedule;
    // Both outcomes go to the main thread, which reports and handles them
    // only while this request is still the current one.
    auto postError = [this, run](int subModule, int code, int subCode, std::string report,
                                 std::string message) {
        // Queued into the thread of this object, with copies of the values, since the worker's own
        // variables are gone by the time it runs. Reporting there too means that an abandoned
        // request reports nothing.
        QMetaObject::invokeMethod(
            this,
            [this, run, subModule, code, subCode, report, message] {
                if (run != m_scheduleRun.load()) return;
                stateServices().reportError(subModule, code, subCode, report);
                emit toScheduleGameError(subModule, code, subCode, QString::fromStdString(message));
            },
            Qt::QueuedConnection);
    };
    if (helper == nullptr) {
        postError(codes::kModuleLaunch, codes::kScheduleRequestFailed, 0,
                  "request schedule failed, game id " + gameId, "request schedule failed");
        return;
    }
    std::string answer;
    int error = 0;
    if (!helper->requestSchedule(request, instanceId, answer, error, m_scheduleCancel.get())) {
        // Both are checked because the cancel may arrive just as the request fails for another
        // reason. Either way nobody waits for this outcome, so nothing is posted.
        if (error == corekit::kHttpErrCancelled || m_scheduleCancel->cancelled()) return;  // abandoned
        NT_LOG(REPORT_LOG_ERROR, "scheduleTh", "%s", "request schedule failed");
        postError(codes::kModuleLaunch, codes::kScheduleRequestFailed, error,
                  "request schedule failed, game id " + gameId, "request schedule failed");
        return;
    }
    // The answer may have arrived complete before the cancel was noticed. Leaving here keeps an
    // abandoned answer from changing the members below.
    if (m_scheduleCancel->cancelled()) return;
    int code = 0, subCode = 0;
    std::string message;
    ScheduleResult result;
    if (!helper->parseScheduleResult(gameId, answer, code, subCode, message, result)) {
        NT_LOG(REPORT_LOG_ERROR, "scheduleTh", "%s", "parse schedule result failed");
        // The codes are those read from the answer, unlike the request failure above, which
        // carries the transport error as its sub code. onScheduleGameError picks its page by this
        // sub code.
        postError(codes::kModuleLaunch, code, subCode, "parse schedule failed, game id " + gameId, message);
        return;
    }

    const std::string zone = resultText(result, ZONE);
    bool matched = false;
    for (const NetTestResult& chosen : chosenResults) {
        if (chosen.zoneId == zone) {
            allocatedResult = chosen;
            matched = true;
            break;
        }
    }
    // An answer for an unknown zone falls back to the best candidate, but just while nothing is
    // allocated. If an earlier queue answer matched zb and the next one names no zone, zb stays.
    if (!matched && allocatedResult.zoneId.empty() && !chosenResults.empty())
        allocatedResult = chosenResults.front();
    queueToken = resultText(result, QUEUE_TOKEN);
    // Missing or non-numeric text gives 0.
    queueIndex = std::atoi(resultText(result, QUEUE_INDEX).c_str());
    // It takes both a token and a position to be queued. With a token and position 0 the wait is
    // over, and the answer is read as one that carries the connection data.
    const bool queueAnswer = !queueToken.empty() && queueIndex != 0;
    if (!queueAnswer) {
        cg::client::env::IInfo* info = cg::client::env::InfoFactory::instance();
        const morva::platform::LaunchCredentials& credentials = request.credentials;
        // The parts are joined in this order into one text, as in "GameId=g1&UserId=u1&DevId=d1".
        // The names carry the separators, so the first has no leading "&" and a new part must
        // bring its own.
        const std::string parts[][2] = {
            {"GameId=", gameId},
            {"&UserId=", credentials.userId},
            {"&DevId=", credentials.deviceId},
            {"&CPUId=", resultText(result, CPUS)},
            {"&GPUId=", resultText(result, GPUS)},
            {"&ProcessId=", info != nullptr ? text(info->getProcessId()) : std::string()},
            {"&InstanceId=", instanceId},
            {"&DevType=", std::to_string(info != nullptr ? info->getDeviceType() : 0)},
            {"&NetType=", std::to_string(info != nullptr ? info->getNetType() : 0)},
            {"&ClientType=", "0"},
            {"&ClientVersion=", text(version_number_get())},
            {"&MorvaToken=", credentials.morvaToken},
            {"&ResourceToken=", resultText(result, RES_TOKEN)},
        };
        // Built apart from optionQuery: if one value is refused, the addresses and the old option
        // text stay as they were.
        std::string options;
        for (const auto& part : parts) {
            if (!fitsOptionText(part[1])) {
                // The part's name only: the value may be a token.
                NT_LOG(REPORT_LOG_ERROR, "scheduleTh", "value of %s would add fields to the option text",
                       part[0].c_str());
                postError(codes::kModuleLaunch, codes::kScheduleBadAnswer, 0,
                          "schedule answer unusable, game id " + gameId, "schedule answer unusable");
                return;
            }
            options += part[0] + part[1];
        }
        proxyIp = resultText(result, PROXY_IP);
        proxyPort = std::atoi(resultText(result, PROXY_PORT).c_str());
        cgsIp = resultText(result, CGS_IP);
        optionQuery = options;
    }
    QMetaObject::invokeMethod(
        this,
        [this, run] {
            // The number is compared on the main thread, where stopScheduleGame changes it, so no
            // stop can slip in between the check and the signal.
            if (run == m_scheduleRun.load()) emit toScheduleGameResult();
        },
        Qt::QueuedConnection);
}

// Handles three cases: the first queue answer, a further one, and an answer that lets the game
// start. Without a dialog there is nothing left to show or hand over, and the answer is dropped.
void StateNetTest::onScheduleGameResult() {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    if (netTestDialog == nullptr) return;
    // Must come first. It joins the worker, which makes its results ready to read and lets the
    // next query start a thread.
    stopScheduleGame();
    NetTestServices& s = NetTestServices::current();
    TimeCost* timeCost = stateServices().timeCost;
    if (cgsIp.empty() || queueIndex != 0) {
        if (queued) {
            // A player already queued just gets the new position. The page and the start of the
            // queue time are set once, on the first queue answer.
            netTestDialog->setQueueIndex(queueIndex);
        } else {
            timeCost->setQueueBegin(s.nowMs());
            queued = true;
            netTestDialog->showSpeedTestSucceedResult(false, allocatedResult.dl_avg, allocatedResult.latency,
                                                      QString::fromStdString(gameName));
            connect(&showQueueTimer, &QTimer::timeout, this, &StateNetTest::onShowQueueIndexTimer,
                    Qt::UniqueConnection);
            showQueueTimer.setSingleShot(true);
            // The success page stays up for this delay before onShowQueueIndexTimer changes to the
            // queue page.
            showQueueTimer.start(s.showQueueDelayMs);
        }
        // The limit counts errors in a row, so a good answer in between starts the count again.
        scheduleErrorCount = 0;
        // The next query is timed from this answer, so two requests never overlap however slow the
        // service is.
        startQueryIndexTimer();
        return;
    }
    stopQueryIndexTimer();
    if (queued) {
        timeCost->setQueueEnd(s.nowMs());
    } else {
        netTestDialog->showSpeedTestSucceedResult(true, allocatedResult.dl_avg, allocatedResult.latency,
                                                  QString::fromStdString(gameName));
        // The same moment is used for both ends, so a player who never queued has a queue time of
        // exactly zero.
        const int64_t now = s.nowMs();
        timeCost->setQueueBegin(now);
        timeCost->setQueueEnd(now);
    }
    timeCost->setStep(5);
    if (context != nullptr) {
        // The dialog is the game state's from here: this state forgets it,
        // so nothing it does while leaving touches it.
        disconnect(netTestDialog, nullptr, this, nullptr);
        context->setNetTestDialog(netTestDialog);
        netTestDialog = nullptr;
        context->setScheduleResult(QString::fromStdString(instanceId), QString::fromStdString(proxyIp),
                                   proxyPort, QString::fromStdString(cgsIp),
                                   QString::fromStdString(optionQuery), allocatedResult.dl_avg,
                                   allocatedResult.ul_avg, allocatedResult.latency);
    }
    // Last, because the next state needs the dialog and the schedule result that the context has
    // just been given.
    finish(kResultGameRunning);
}

void StateNetTest::onShowQueueIndexTimer() {
    // The position shown is the one held when the timer fires, so an answer that came during the
    // delay already counts.
    showQueueTimer.stop();
    disconnect(&showQueueTimer, &QTimer::timeout, this, &StateNetTest::onShowQueueIndexTimer);
    if (netTestDialog != nullptr) netTestDialog->showScheduleQueueState(queueIndex);
}

void StateNetTest::startQueryIndexTimer() {
    connect(&queryIndexTimer, &QTimer::timeout, this, &StateNetTest::onQueryIndexTimer, Qt::UniqueConnection);
    queryIndexTimer.setSingleShot(true);
    queryIndexTimer.start(NetTestServices::current().queryIndexDelayMs);
}

// Harmless when the timer is not running, so callers need not ask first. Removing the connection
// as well matches the start, which makes it again each time.
void StateNetTest::stopQueryIndexTimer() {
    queryIndexTimer.stop();
    disconnect(&queryIndexTimer, &QTimer::timeout, this, &StateNetTest::onQueryIndexTimer);
}

void StateNetTest::onQueryIndexTimer() {
    stopQueryIndexTimer();
    if (!startScheduleGame())
        NT_LOG(REPORT_LOG_INFO, "onQueryIndexTimer", "%s", "start schedule game failed");
}

// The sub code decides first: session and signature errors show their page even to a queued
// player. After these comes the quiet retry, and last the general error page.
void StateNetTest::onScheduleGameError(int sub_module, int code, int sub_code, QString /*msg*/) {
    GAMELINK_DCHECK_RUN_ON(m_mainThread);
    if (netTestDialog == nullptr) return;
    stopScheduleGame();
    // Counted before the limit is tested. With a limit of 3 a queued player's first and second
    // error lead to another query, and the third shows the page.
    const int errors = ++scheduleErrorCount;
    const char* page = nullptr;
    bool withCode = false;
    if (sub_code >= kSessionErrorFirst && sub_code <= kSessionErrorLast) {
        page = kSessionErrorPage;
        withCode = true;
    } else if (sub_code == kSignatureInvalid) {
        page = kSignatureErrorPage;
    } else if (!queueToken.empty() && errors < kQueueErrorLimit) {
        // A queued player keeps the place: the request is made again later.
        startQueryIndexTimer();
        return;
    }
    if (page != nullptr) {
        // Hidden and not deleted, so that the error page stands alone while the state keeps its
        // dialog.
        netTestDialog->hide();
        auto* dialog = new (std::nothrow) cg::ui::custom::CommonDialog(page, nullptr);
        if (dialog == nullptr) {
            NT_LOG(REPORT_LOG_INFO, "onScheduleGameError", "%s", "no enough memory");
            finish(kResultExit);
        } else {
            // Named after its file, so a reader of the window list knows the page.
            dialog->setObjectName(QString::fromLatin1(page));
            if (withCode) dialog->setLabelText("code", errorCodeLine(sub_module, code, sub_code));
            dialog->show();
        }
    } else {
        showErrorCode(sub_module, code, sub_code);
    }
    TimeCost* timeCost = stateServices().timeCost;
    // Reached just when a page was chosen, as the quiet retry has returned above. A player still
    // queued therefore has neither the queue time ended nor the failure reported.
    if (queued) timeCost->setQueueEnd(NetTestServices::current().nowMs());
    timeCost->reportTimeCostBeforeGame(true);
}

// The tests, the timer and the request are stopped before anything else, so none of them can start
// new work. It also joins the worker, so the zone and queue token copied below no longer change.
void StateNetTest::onCancelQueue() {
    stopNetLatencyTest();
    stopNetBandwidthTest();
    stopQueryIndexTimer();
    stopScheduleGame();
    chosenResults.clear();
    GameScheduleHelper* helper = NetTestServices::current().schedule;
    // The service may be slow to take it: the player leaves at once, and
    // the program's end waits for it within a bound (finishQueueExits).
    if (helper != nullptr && context != nullptr)
        leaveQueueInBackground(helper, context->credentials, allocatedResult.zoneId, gameId, queueToken);
    if (netTestDialog != nullptr) {
        netTestDialog->closeWithoutBack();
        // Deleted here, as no other state takes the dialog over on this path. The pointer is
        // cleared because handlers that run later test it before using the dialog.
        delete netTestDialog;
        netTestDialog = nullptr;
    }
    finish(kResultExit);
}
