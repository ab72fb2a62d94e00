/*
 * Runs one game session from start to end. Entering takes the dialog and the schedule result from
 * the context and starts the session; after that, notices from the manager, the dialog and the
 * custom events drive everything. Each way out sets a result and requests a state change through
 * finish, and error exits first write the page and code record into the context for the next
 * state. Leaving undoes what entering set up. The first-frame and user-exit flags decide how
 * startup time is reported, and the reconnect fields collect one series until a frame or a failure
 * closes it.
 */
#include "player/states/ui_state_game_running.h"

#include "player/crash/crash_report.h"
#include "player/crash/crash_road_fault.h"
#include "player/states/state_context.h"
#include "player/states/state_services.h"
#include "player/ui/game/gamewindow/game_window.h"
#include "player/ui/net_test/net_test_dialog.h"

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "morvacommon/feedback/ovisk_feedback_helper.h"
#include "morvacommon/game/game_manager.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/service/time_cost.h"
#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/feedback/feedback_helper.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <new>

namespace {

using cg::client::error::ErrorHelper;

// The function argument must be a string literal, because it is joined to the class prefix at
// compile time; the format comes next and can't be left out.
#define GR_LOG(level, function, ...) \
    report_log((level), __FILE__, "CUIStateGameRunning::" function, __LINE__, __VA_ARGS__)

// Event, subscriber key; bound in this order, unbound in the reverse.
const char* const kHallEvent[2] = {"ui_state_hall", "ui_state_game_running_hall"};
const char* const kErrorEvent[2] = {"ui_state_game_error", "ui_state_game_running_error"};
const char* const kFeedbackEvent[2] = {"ui_feedback", "ui_state_game_running_feedback"};

const char* const kCommonPage = "ui/xml/game_error_common.xml";
const char* const kDocUploadingPage = "ui/xml/game_doc_uploading.xml";
const char* const kIdlePage = "ui/xml/game_error_idle.xml";
const char* const kOfflinePage = "ui/xml/game_error_service_offline.xml";
const char* const kUnavailablePage = "ui/xml/game_error_service_unavailable.xml";

namespace game = cg::client::game;
namespace codes = cg::client::player;
// One page, the one for a previous game still being saved, is reached by two sub codes: 20 under
// an authentication failure and 9 under an end with error. They aren't interchangeable.
constexpr int kAuthDocUploadingSubCode = 20;
constexpr int kEndDocUploadingSubCode = 9;

constexpr int kReconnectSucceeded = 1;
constexpr int kReconnectFailed = 2;
constexpr int kFirstFrameStep = 6;

QString utf8(const char* text) { return QString::fromUtf8(text); }

TimeCost* timeCost() { return stateServices().timeCost; }

}  // namespace

GameRunningServices GameRunningServices::production() {
    GameRunningServices s;
    s.reportReconnect = [](int result, int tryCount, int64_t elapsedMs, int code, int subCode,
                           const std::string& message) {
        report_reconnect(result, tryCount, elapsedMs, code, subCode, 0, 0, "%s", message.c_str());
    };
    s.setGameInfo = [](const std::string& processId, const std::string& threadId) {
        report_set_game_info(processId.c_str(), threadId.c_str());
    };
    s.setCrashGameId = [](int id) { set_crash_report_gid(id); };
    s.processId = [] {
        const char* id = cg::client::env::InfoFactory::instance()->getProcessId();
        // Building a std::string from a null pointer is undefined, so a missing id becomes an
        // empty text.
        return std::string(id != nullptr ? id : "");
    };
    s.setLastGameInfo = [](const std::string& gameId, const std::string& cgsIp, const std::string& proxyIp,
                           const std::string& proxyPort) {
        OviskFeedbackHelper::instance()->setLastGameInfo(gameId, cgsIp, proxyIp, proxyPort);
    };
    s.nowMs = [] { return time_ms(); };
    return s;
}

GameRunningServices& GameRunningServices::current() {
    // Built on the first call and kept for the life of the process. Callers get a reference, so a
    // member replaced later is used by the next call.
    static GameRunningServices services = production();
    return services;
}

CUIStateGameRunning::CUIStateGameRunning(int id, StateContext* context,
                                         CfVaultState::IStateMsgDispatcher* dispatcher)
    : QObject(nullptr), IState(id, context, dispatcher), stateContext(context) {}

CUIStateGameRunning::~CUIStateGameRunning() = default;

// Works down a chain: context, dialog, window, manager, session. A missing link skips the rest and
// leaves started false, and the tail then picks how the failure is shown: in the dialog if there
// is one, else on the error page. The error keeps its default value unless creating the manager or
// starting the game filled it.
void CUIStateGameRunning::Enter() {
    GameRunningServices& s = GameRunningServices::current();
    GR_LOG(REPORT_LOG_TRACE, "Enter", "%s", "");
    result = -1;
    timeCost()->setGameStartupBegin(s.nowMs());
    ErrorHelper error;
    bool started = false;
    stateContext = context;

    if (stateContext != nullptr) netTestDialog = stateContext->getNetTestDialog();
    if (netTestDialog != nullptr) {
        // From here the dialog is this state's alone.
        stateContext->setNetTestDialog(nullptr);
        // Queued, so onExit runs from the event loop and not inside the dialog's own emit; leaving
        // the state deletes the dialog.
        connect(netTestDialog, &NetTestDialog::toExit, this, &CUIStateGameRunning::onExit,
                Qt::QueuedConnection);
        gameWindow = new (std::nothrow) GameWindow();
    }
    // The window is made only after a dialog came from the context, so a non-null window also
    // means stateContext is set and can be used without a test.
    if (gameWindow != nullptr) {
        QString id, name, instance, proxyIp, cgsIp, options, commandLine;
        int type = 0, proxyPort = 0;
        int64_t download = 0, upload = 0, latency = 0;
        stateContext->getGame(id, name, type);
        stateContext->getScheduleResult(instance, proxyIp, proxyPort, cgsIp, options, download, upload,
                                        latency);
        stateContext->getCommandLine(commandLine);
        gameId = id.toStdString();
        instanceId = instance.toStdString();
        s.setGameInfo(s.processId(), instanceId);
        bool numeric = false;
        const int crashId = id.toInt(&numeric);
        // The crash report takes a number, while the id is a text: "110002" gives 110002, and a
        // text that is no int gives 0.
        s.setCrashGameId(numeric ? crashId : 0);

        gameManager = new (std::nothrow) GameManager(gameWindow);
        if (gameManager == nullptr) {
            error = ErrorHelper{cg::client::kModuleGame, codes::kGameManagerCreateFailed, 0,
                                "create game manager failed."};
            stateServices().reportError(error.module, error.code, error.subCode, error.msg);
        } else {
            gameManager->setSessionKey(stateContext->credentials.sessionKey);
            if (gameManager->startGame(id, name, type, instance, proxyIp, proxyPort, cgsIp, options, download,
                                       upload, latency, commandLine, this, &error)) {
                // Recorded only after a successful start, so a failed attempt doesn't replace the
                // details of the last game.
                s.setLastGameInfo(gameId, cgsIp.toStdString(), proxyIp.toStdString(),
                                  std::to_string(proxyPort));
                started = true;
            }
        }
    }

    // Queued, because the feedback window runs modally: the event callback that emits the signal
    // returns first, and the window opens later from the event loop.
    connect(this, &CUIStateGameRunning::toShowFeedbackWnd, this, &CUIStateGameRunning::onShowFeedbackWnd,
            Qt::QueuedConnection);
    // Bound even after a failed start, because the state may stay current behind the dialog's
    // failure text and Leave unbinds in either case.
    bindCustomEvent();
    char codeText[ErrorHelper::kCodeTextBytes];
    error.toCodeText(codeText);
    if (started) return;
    if (netTestDialog != nullptr) {
        // The dialog shows the failure; its close (onExit) ends the state.
        netTestDialog->showStartGameFailedResult(utf8("启动游戏失败"), utf8(codeText));
        return;
    }
    leaveWithError(kCommonPage, utf8("启动游戏失败"), QString(), error.module, error.code, error.subCode);
}

// Order matters here. The feedback window is closed and the events are unbound before the objects
// they use go away, and the manager is stopped and deleted before the window it was constructed
// with.
void CUIStateGameRunning::Leave() {
    GameRunningServices& s = GameRunningServices::current();
    // Only closes the window, which lets the modal run in onShowFeedbackWnd return; that call
    // deletes the helper, so deleting it here would free it twice.
    if (feedbackHelper != nullptr) feedbackHelper->close();
    disconnect(this, &CUIStateGameRunning::toShowFeedbackWnd, this, &CUIStateGameRunning::onShowFeedbackWnd);
    // The first frame has already stamped the end of startup; stamping again would count the
    // playing time as startup.
    if (!firstFrameShown) timeCost()->setGameStartupEnd(s.nowMs());
    // The flag is true only if no frame came and onExit never ran. A failed connection that leads
    // straight to the error page gives true; closing the dialog while waiting gives false, as does
    // any end after the first frame.
    timeCost()->reportTimeCostBeforeGame(!firstFrameShown && !userExited);
    unbindCustomEvent();
    releaseDialog();
    if (gameManager != nullptr) {
        gameManager->stopGame();
        delete gameManager;
        gameManager = nullptr;
    }
    delete gameWindow;
    gameWindow = nullptr;
    s.setGameInfo("", "");
}

void CUIStateGameRunning::bindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    // The callbacks run only while the state is bound, i.e. alive.
    events->bind(kHallEvent[0], kHallEvent[1], [this](std::string) { finish(kResultExit); });
    events->bind(kErrorEvent[0], kErrorEvent[1], [this](std::string) { finish(kResultGameError); });
    events->bind(kFeedbackEvent[0], kFeedbackEvent[1],
                 [this](std::string) { emit toShowFeedbackWnd(gameWindow); });
}

void CUIStateGameRunning::unbindCustomEvent() {
    auto* events = cg::ui::custom::EventManager::instance();
    events->unbind(kFeedbackEvent[0], kFeedbackEvent[1]);
    events->unbind(kErrorEvent[0], kErrorEvent[1]);
    events->unbind(kHallEvent[0], kHallEvent[1]);
}

// Sorts a notice into three paths: progress notices are handled and return, clean ends call finish
// with Exit, and failures pick a page and text and fall through to leaveWithError at the bottom.
void CUIStateGameRunning::GameStatusCallbackOnMainThread(int statusId, const ErrorHelper& error) {
    GR_LOG(REPORT_LOG_INFO, "GameStatusCallbackOnMainThread",
           "[gameruning]onNotifyGameStatus notify_id=%d, errorcode=%d, subcode=%d, msg=%s", statusId,
           error.code, error.subCode, error.msg.c_str());
    // These three ids bypass the latch since they can come repeatedly during a session. For the
    // others the first wins: if a disconnect is followed by an end with error, the second is
    // dropped and the disconnect text stays.
    if (statusId != kGameStatusFirstFrame && statusId != kGameStatusReconnecting &&
        statusId != kGameStatusDocUploaded) {
        if (terminalHandled) return;
        terminalHandled = true;
    }
    QString page = kCommonPage;
    QString text;
    switch (statusId) {
        case kGameStatusUserClose:
            finish(kResultExit);
            return;
        case kGameStatusFirstFrame:
            handleFirstFrameNotify();
            // A frame also closes a reconnect series. On the very first frame of a session without
            // reconnects the count is 0 and no report is sent.
            reportReconnectSuccess();
            return;
        case kGameStatusConnectFailed:
            text = error.code == game::kProcessConnectSocketError ? utf8("网络连接失败")
                   : error.code == game::kProcessConnectTimeout   ? utf8("网络连接超时")
                   : error.code == game::kProcessConnectOther     ? utf8("网络连接异常")
                                                                  : utf8("网络连接创建失败");
            break;
        case kGameStatusReconnecting:
            onGameReconnecting(error);
            return;
        case kGameStatusDisconnected:
            if (error.isSuccess()) {
                finish(kResultExit);
                return;
            }
            text = utf8("检测到网络发生异常，已退出游戏");
            break;
        case kGameStatusAuthFailed:
            // Text for codes that none of the branches below recognises; the branches overwrite
            // it.
            text = utf8("认证失败");
            if (error.code == game::kProcessAuthNegative) {
                text = utf8("认证请求失败");
            } else if (error.code == game::kProcessAuthLow) {
                // The sub code counts only together with this code; the same 20 under another
                // authentication code keeps the common page.
                if (error.subCode == kAuthDocUploadingSubCode) {
                    page = kDocUploadingPage;
                    text = utf8("上局游戏正在云存档中，请稍后再启动");
                } else {
                    text = utf8("连接游戏服务器失败");
                }
            } else if (error.code == game::kProcessAuthHigh || error.code == game::kProcessAuthMiddle) {
                text = utf8("启动游戏失败");
            }
            break;
        case kGameStatusEncryptFailed:
            text = utf8("启动游戏失败，服务器存在问题");
            break;
        case kGameStatusBeginFailed:
            text = utf8("启动游戏失败");
            break;
        case kGameStatusEndWithError:
            // A session that ended without an error is over: leaving it
            // current would keep a dead game on screen with nothing to do.
            if (error.isSuccess()) {
                finish(kResultExit);
                return;
            }
            if (error.subCode == kEndDocUploadingSubCode) {
                page = kDocUploadingPage;
                text = utf8("上局游戏正在云存档中，请稍后再启动");
            } else {
                text = utf8("游戏发生异常，已退出");
            }
            break;
        case kGameStatusDocUploaded:
            return;
        case kGameStatusUserIdle:
            page = kIdlePage;
            text = utf8("检测到长时间未操作，已退出游戏");
            break;
        case kGameStatusCgsCriticalExit:
            text = utf8("游戏发生异常，已退出");
            break;
        default:
            break;
    }
    if (error.isSuccess()) {
        // Every other terminal status ends the session too: the state goes
        // to the error page with the text of its status.
        switch (statusId) {
            case kGameStatusConnectFailed:
            case kGameStatusAuthFailed:
            case kGameStatusEncryptFailed:
            case kGameStatusBeginFailed:
            case kGameStatusUserIdle:
            case kGameStatusCgsCriticalExit:
                break;
            default:
                return;
        }
    }
    leaveWithError(page, text, QString(), error.module, error.code, error.subCode);
    // Matters when the session dies while reconnecting: the open series is reported as failed.
    // With no series it sends nothing.
    reportReconnectFailure();
}

// Status 1 means in service, and both at 1 is no reason to leave. The global status is weighed
// first: global 1 with game 0 shows the offline page, global 1 with another game value shows
// maintenance with the game's online time, global 0 shows offline whatever the game says, and
// other global values show maintenance with the global online time.
void CUIStateGameRunning::MaintainStatusCallbackOnMainThread(
    MAINTAINSERVICE_GLOBAL_STATUS globalStatus, int64_t /*globalOfflineTime*/, int64_t globalOnlineTime,
    MAINTAINSERVICE_GAME_STATUS gameStatus, int64_t /*gameOfflineTime*/, int64_t gameOnlineTime) {
    const int global = static_cast<int>(globalStatus);
    const int game = static_cast<int>(gameStatus);
    if (global == 1 && game == 1) return;
    QString page = kUnavailablePage;
    QString message, brief;
    if (global == 1 && game == 0) {
        page = kOfflinePage;
        message = utf8("云游戏测试已结束，带来不便敬请理解");
    } else if (global == 1) {
        message = utf8("游戏开始停机维护");
        brief = endTimeText(gameOnlineTime);
    } else if (global == 0) {
        page = kOfflinePage;
        message = utf8("云游戏测试已结束，带来不便敬请理解");
    } else {
        message = utf8("云游戏服务器开始停机维护");
        brief = endTimeText(globalOnlineTime);
    }
    // Maintenance is no error of the session, so the record carries the game module with code and
    // sub code 0.
    leaveWithError(page, message, brief, cg::client::kModuleGame, 0, 0);
}

// The month in struct tm counts from 0, hence the + 1. Month and day are unpadded while the clock
// has two digits each: 5 March, 9:07 becomes "预计结束时间：3月5日 09:07".
QString CUIStateGameRunning::endTimeText(int64_t ms) {
    const struct tm t = time_tm_local_from_ms(ms);
    char clock[16];
    std::snprintf(clock, sizeof(clock), "%02d:%02d", t.tm_hour, t.tm_min);
    return utf8("预计结束时间：") + QString::number(t.tm_mon + 1) + utf8("月") + QString::number(t.tm_mday) +
           utf8("日 ") + QString::fromLatin1(clock);
}

void CUIStateGameRunning::handleFirstFrameNotify() {
    GameRunningServices& s = GameRunningServices::current();
    // Tells Leave that startup is over, so it neither stamps the end again nor reports an error.
    firstFrameShown = true;
    timeCost()->setGameStartupEnd(s.nowMs());
    timeCost()->setStep(kFirstFrameStep);
    // The dialog goes before the game window is shown, so the two aren't on screen together. From
    // here on netTestDialog is null and showErrorMsg only logs.
    releaseDialog();
    if (gameManager != nullptr) gameManager->showGameWindow();
    crash_road_after_first_frame();
}

void CUIStateGameRunning::showErrorMsg(int errorId, QString title, QString desc) {
    GR_LOG(REPORT_LOG_ERROR, "showErrorMsg", "[gamerunning]error.id=%d", errorId);
    if (netTestDialog != nullptr) netTestDialog->showStartGameFailedResult(title, desc);
}

void CUIStateGameRunning::onExit() {
    // Set before finish, so that Leave sees it whenever the machine runs it and doesn't count the
    // user's own exit as a failed startup.
    userExited = true;
    if (gameManager != nullptr) gameManager->stopGame();
    finish(kResultExit);
}

void CUIStateGameRunning::onFeedbackDestroyed(QObject* /*obj*/) { feedbackHelper = nullptr; }

void CUIStateGameRunning::onShowFeedbackWnd(QWidget* parent) {
    GameRunningServices& s = GameRunningServices::current();
    auto* helper = new (std::nothrow)
        FeedbackHelper(parent, gameId, s.processId(), instanceId, std::map<std::string, std::string>());
    if (helper == nullptr) {
        GR_LOG(REPORT_LOG_ERROR, "onShowFeedbackWnd", "%s", "no enough memory");
        return;
    }
    // Published before the modal run, because Leave can be called from inside that run and needs
    // the pointer to close the window.
    feedbackHelper = helper;
    // The token must be taken before exec: afterwards the state may be gone, and asking it for one
    // would touch freed memory. The local weak pointer outlives the state.
    const std::weak_ptr<void> alive = aliveToken();
    helper->exec();
    // The modal run may have outlived the state (Leave closes the window,
    // and the machine deletes the state inside the run): the helper is this
    // call's to free either way, the members only while the state lives.
    if (!alive.expired()) feedbackHelper = nullptr;
    delete helper;
}

void CUIStateGameRunning::onGameReconnecting(const ErrorHelper& error) {
    if (gameManager != nullptr) gameManager->notifyConnectState(0);
    // Only the first notice of a series stores error and start time; later ones just count.
    // Notices at 1000, 3000 and 6000 ms and a frame at 7500 report 3 tries, 6500 ms and the error
    // of the first notice.
    if (reconnectStart == 0) {
        firstReconnectError = error;
        reconnectStart = GameRunningServices::current().nowMs();
    }
    ++reconnectCount;
}

int64_t CUIStateGameRunning::reconnectElapsed() const {
    if (reconnectStart == 0) return 0;
    const int64_t elapsed = GameRunningServices::current().nowMs() - reconnectStart;
    // If the clock was set back during the series the difference is negative, and 0 is reported
    // instead: start 5000, now 4200 gives 0.
    return elapsed < 0 ? 0 : elapsed;
}

void CUIStateGameRunning::reportReconnectSuccess() {
    // Sent on every first-frame notice, with or without a series; it is the counterpart of the 0
    // sent while reconnecting.
    if (gameManager != nullptr) gameManager->notifyConnectState(1);
    reportReconnect(kReconnectSucceeded);
}

void CUIStateGameRunning::reportReconnectFailure() { reportReconnect(kReconnectFailed); }

void CUIStateGameRunning::reportReconnect(int outcome) {
    if (reconnectCount != 0) {
        GameRunningServices::current().reportReconnect(outcome, reconnectCount, reconnectElapsed(),
                                                       firstReconnectError.code, firstReconnectError.subCode,
                                                       firstReconnectError.msg);
    }
    // Resetting the start lets the next notice open a new series with its own first error. It must
    // follow the report, which still computes the elapsed time from it.
    reconnectStart = 0;
    reconnectCount = 0;
}

void CUIStateGameRunning::releaseDialog() {
    // Makes a second call harmless: the first frame releases the dialog, and Leave calls this
    // again later.
    if (netTestDialog == nullptr) return;
    netTestDialog->closeWithoutBack();
    disconnect(netTestDialog, &NetTestDialog::toExit, this, &CUIStateGameRunning::onExit);
    delete netTestDialog;
    netTestDialog = nullptr;
}

void CUIStateGameRunning::leaveWithError(const QString& page, const QString& message, const QString& brief,
                                         int module, int code, int subCode) {
    // Written before finish, because the error state reads page, texts and codes from the context
    // as soon as it is entered.
    if (stateContext != nullptr) {
        stateContext->setErrorPage(page, message, brief);
        stateContext->setErrorCode(module, code, subCode);
    }
    finish(kResultGameError);
}

void CUIStateGameRunning::finish(int value) {
    // The result is set first, so it is in place when the machine acts on the request.
    result = value;
    requestChangeState();
}
