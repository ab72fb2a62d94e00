/*
 * Turns the launch command line into a signed-in context, checks for maintenance, and ends with
 * result 1 to go on or 8 to leave. The work runs as an inner state machine: kInit leads to
 * kVerifyToken, then to kSuccess or kFailed, and a page shown by either leads to kExit. Steps
 * advance by emitting a queued signal, so the next event is handled only after the current step
 * has returned. Verification has to come first, because it fills the game id and the error codes
 * that the later steps use.
 */
#include "player/mvgame/states/ui_state_login.h"

#include "player/crash/crash_report.h"
#include "player/states/state_context.h"
#include "player/states/state_services.h"

#include "gamelink/base/time.h"
#include "gamelink/env/info.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/service/maintain_service.h"
#include "morvacommon/service/time_cost.h"
#include "platform/handoff/security_data.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <jansson.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

namespace codes = cg::client::player;

// A macro, so that __LINE__ is that of the call; the function name is passed by hand.
#define LOGIN_LOG(level, function, ...) report_log((level), __FILE__, (function), __LINE__, __VA_ARGS__)

// The inner machine's own states, separate from the player's state ids.
enum SubState { kInit = 0, kExit = 1, kVerifyToken = 2, kSuccess = 3, kFailed = 4 };
// kNone has no row in the transition table; it is sent only on entering kExit.
enum Event { kStart = 0, kAccepted = 1, kRefused = 2, kPageDone = 3, kNone = -1 };

// The results given to the outer machine: 1 when no maintenance rule stops the game, 8 after a
// page has been closed.
constexpr int kResultPass = 1;
constexpr int kResultLeave = 8;
constexpr int kUserType = 2;

const char kRequestError[] = "login_session_request_error";
const char kFailedPage[] = "ui/xml/login_failed.xml";
const char kErrorPage[] = "ui/xml/init_error.xml";
const char kOfflinePage[] = "ui/xml/service_offline.xml";
const char kUnavailablePage[] = "ui/xml/service_unavailable.xml";
const char kOfflineText[] = "云游戏测试已结束，带来不便敬请谅解";
const char kGlobalMaintainText[] = "云游戏服务器正停机维护中，暂无法使用云游戏";
const char kGameMaintainText[] = "游戏正停机维护中";
const char kStatusFailedText[] = "获取服务器信息失败";
const char kFailedText[] = "启动游戏失败";

// A member's text, "" when it is missing or not a string.
std::string member(json_t* object, const char* key) {
    // Jansson returns a borrowed reference here, or null for a missing key, which json_is_string
    // rejects. There is nothing to release, and the returned string is a copy that outlives the
    // document.
    json_t* value = json_object_get(object, key);
    return json_is_string(value) ? std::string(json_string_value(value), json_string_length(value))
                                 : std::string();
}

}  // namespace

// There is no QObject parent, so Qt's object tree never deletes the state; its owner has to.
CUIStateLogin::CUIStateLogin(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
    : QObject(nullptr), IState(id, context, dispatcher), SimpleStateMachine<CUIStateLogin>(this) {}

CUIStateLogin::~CUIStateLogin() = default;

// Prepares a fresh run: clears the result, starts the login timing, and builds the connection and
// tables that Leave removes again.
void CUIStateLogin::Enter() {
    LOGIN_LOG(REPORT_LOG_TRACE, "CUIStateLogin::Enter", "%s", "");
    result = -1;
    TimeCost* timeCost = stateServices().timeCost;
    timeCost->setStep(1);
    timeCost->setLoginBegin(time_ms());
    // Queued even though both ends are this object. A direct connection would call HandleEvent
    // from inside the step that emitted, nesting one transition in another.
    connect(this, &CUIStateLogin::toRequestSimpleStateMachineChange, this,
            &CUIStateLogin::onRequestSimpleStateMachineChange, Qt::QueuedConnection);
    AddState(kInit, &CUIStateLogin::LoginStateInitEnter, nullptr);
    AddState(kExit, &CUIStateLogin::LoginStateExitEnter, &CUIStateLogin::LoginStateExitLeave);
    AddState(kVerifyToken, &CUIStateLogin::LoginStateVerifyTokenEnter, nullptr);
    AddState(kSuccess, &CUIStateLogin::LoginSuccessStateEnter, nullptr);
    AddState(kFailed, &CUIStateLogin::LoginFailedStateEnter, nullptr);
    AddTransition(kInit, kStart, kVerifyToken);
    AddTransition(kInit, kPageDone, kExit);
    AddTransition(kVerifyToken, kAccepted, kSuccess);
    AddTransition(kVerifyToken, kRefused, kFailed);
    // Used only when the success step shows a page. When the game may start, that step requests
    // the outer change itself and sends no event.
    AddTransition(kSuccess, kPageDone, kExit);
    AddTransition(kFailed, kPageDone, kExit);
    // Comes last: the first step emits kStart, which would be lost without the connection and lead
    // nowhere without the table.
    Start();
}

void CUIStateLogin::Leave() {
    LOGIN_LOG(REPORT_LOG_TRACE, "CUIStateLogin::Leave", "%s", "");
    // Undoes the connect in Enter. If the state were entered again with the old connection in
    // place, each event would be handled twice.
    disconnect(this, &CUIStateLogin::toRequestSimpleStateMachineChange, this,
               &CUIStateLogin::onRequestSimpleStateMachineChange);
    ClearTables();
    TimeCost* timeCost = stateServices().timeCost;
    timeCost->setLoginEnd(time_ms());
    const char* user = cg::client::user_internal::UserInternalFactory::instance()->getUserId();
    // An empty user id is taken to mean that the run ends before a game, so the time costs are
    // reported now. Otherwise the timing moves on to step 2.
    if (user == nullptr || *user == '\0') {
        timeCost->reportTimeCostBeforeGame(true);
    } else {
        timeCost->setStep(2);
    }
}

// Handles one event, then shows the page the step may have asked for. For example, kRefused enters
// kFailed, whose step stores a page; the page runs here, and closing it queues kPageDone, which
// leads to kExit.
void CUIStateLogin::onRequestSimpleStateMachineChange(int act_id) {
    HandleEvent(act_id);
    if (!m_page) return;
    // The page runs here, outside the machine's step, so that a state
    // deleted during it leaves no step half done.
    const std::unique_ptr<Page> page = std::move(m_page);
    // The modal page runs an event loop, in which this object can be deleted. The token is
    // therefore taken beforehand, and the page is held in a local variable so that its texts stay
    // valid. After the page returns, no member may be touched until the token has been checked.
    const std::weak_ptr<void> alive = aliveToken();
    runModalPage(page->file, page->labels, page->function);
    if (alive.expired()) return;
    emit toRequestSimpleStateMachineChange(kPageDone);
}

// Only stores the request; the slot shows it once the step is over. There is room for one page, so
// a second call in the same step would replace the first. The function name is kept as a bare
// pointer and must outlive the page, as the static arrays and literals passed here do.
void CUIStateLogin::askPage(std::string file, PageLabels labels, const char* function) {
    m_page = std::make_unique<Page>(Page{std::move(file), std::move(labels), function});
}

void CUIStateLogin::LoginStateInitEnter() { emit toRequestSimpleStateMachineChange(kStart); }

void CUIStateLogin::LoginStateExitEnter() { emit toRequestSimpleStateMachineChange(kNone); }

// The result is set before the request, so that whoever handles the request finds 8 in the state.
void CUIStateLogin::LoginStateExitLeave() {
    result = kResultLeave;
    requestChangeState();
}

// Works in stages, each guarded by errorCode == 0, so the first failure is kept and the later
// stages are skipped. Whatever happens, exactly one event is sent: kAccepted from the last stage,
// or kRefused at the end.
void CUIStateLogin::LoginStateVerifyTokenEnter() {
    static const char kFn[] = "CUIStateLogin::LoginStateVerifyTokenEnter";
    errorCode = 0;
    errorSubCode = 0;
    if (context == nullptr) {
        LOGIN_LOG(REPORT_LOG_ERROR, kFn, "[login]invalid state context.");
        errorCode = codes::kLaunchHandOffRefused;
        errorSubCode = codes::kLaunchNoContextSubCode;
    }
    // Declared outside the stages because the later ones read the parsed values too.
    QCommandLineParser parser;
    const QCommandLineOption idOption(QStringList{"i", "id"}, "Target MORVA game id", "game_id");
    const QCommandLineOption nameOption(QStringList{"n", "name"}, "Target MORVA game name", "game_name");
    const QCommandLineOption zoneOption(QStringList{"z", "zone"}, "Target MORVA game zone", "game_zone");
    const QCommandLineOption sigOption(QStringList{"m", "mbsig"}, "Target MORVA game mibao signature",
                                       "mibao_sig");
    const QCommandLineOption sdOption(QStringList{"s", "sd"}, "Target MORVA security data", "security_data");
    if (errorCode == 0) {
        parser.addOptions({idOption, nameOption, zoneOption, sigOption, sdOption});
        // Options this state does not know do no harm.
        parser.parse(stateServices().arguments ? stateServices().arguments() : QStringList());
        // The id, name and security data are required; the zone and signature are optional and are
        // read further down.
        if (!parser.isSet(idOption) || !parser.isSet(nameOption) || !parser.isSet(sdOption)) {
            LOGIN_LOG(REPORT_LOG_ERROR, kFn, "invalid command line");
            errorCode = codes::kLaunchBadCommandLine;
            errorSubCode = codes::kLaunchMissingArgumentSubCode;
        }
    }
    if (errorCode == 0) {
        // Stored in members, because the success and failure steps report the game id later.
        gameId = parser.value(idOption).toStdString();
        gameName = parser.value(nameOption).toStdString();
        std::string block;
        const morva::platform::HandOffStatus status =
            morva::platform::readSecurityData(parser.value(sdOption).toStdString(), block);
        if (status != morva::platform::HandOffStatus::kOk) {
            LOGIN_LOG(REPORT_LOG_ERROR, kFn, "[login]security data refused: %s",
                      morva::platform::handOffStatusText(status));
        } else {
            json_error_t parseError;
            // The length is passed, so the block needs no terminating null. Malformed text gives a
            // null root, which fails the object test and leaves the credentials as they were.
            json_t* root = json_loadb(block.data(), block.size(), 0, &parseError);
            if (json_is_object(root)) {
                credentials.sessionKey = member(root, "sessionKey");
                credentials.userId = member(root, "userId");
                openId = member(root, "openId");
                credentials.morvaToken = member(root, "morvaToken");
                credentials.payChannel = member(root, "payChannel");
            }
            // Accepts null, so the failed parse needs no branch of its own.
            json_decref(root);
        }
        // One check covers a refused block, bad JSON and missing members, since none of them fills
        // these two fields. A block with a sessionKey but no morvaToken, for example, yields ""
        // for the token and is refused. The sub code keeps the 0 set at the top.
        if (credentials.sessionKey.empty() || credentials.morvaToken.empty()) {
            LOGIN_LOG(REPORT_LOG_ERROR, kFn, "[login]requestExchangeGameId failed.");
            errorCode = codes::kLaunchHandOffRefused;
        }
    }
    if (errorCode == 0) {
        stateServices().timeCost->setGameId(gameId);
        stateServices().report->setGameId(gameId);
        // A null device id is stored as empty text; without an info object the field is left
        // alone.
        if (auto* info = cg::client::env::InfoFactory::instance())
            credentials.deviceId = info->getDeviceId() != nullptr ? info->getDeviceId() : "";
        // Who the user is, for the reports, dumps and log uploads of any
        // thread; the secrets travel only in the context's credentials.
        cg::client::user_internal::UserInternalFactory::instance()->setUserInfo(
            "", openId.c_str(), credentials.userId.c_str(), "", "", "", "", "", "",
            credentials.payChannel.c_str(), kUserType);
        report_refresh();
        set_crash_report_uid();

        context->setGame(QString::fromStdString(gameId), QString::fromStdString(gameName), 0);
        // Without the option, the member keeps its earlier value, and that is what goes into the
        // context. The signature below works the same way.
        if (parser.isSet(zoneOption)) gameZone = parser.value(zoneOption).toStdString();
        context->gameZone = QString::fromStdString(gameZone);
        if (parser.isSet(sigOption)) mibaoSig = parser.value(sigOption).toStdString();
        context->mibaoSig = QString::fromStdString(mibaoSig);
        // Copied as a whole, so it has to follow the device id assignment above.
        context->credentials = credentials;
        context->setCommandLine(QString::fromStdString(cmdLine));
        // Sent only when the context is complete, since the success step may hand over to the
        // outer machine.
        emit toRequestSimpleStateMachineChange(kAccepted);
        return;
    }
    // Reached by every refusal. The codes also stay in the members, where the failure page reads
    // them.
    stateServices().reportError(codes::kModuleLaunch, errorCode, errorSubCode, kRequestError);
    emit toRequestSimpleStateMachineChange(kRefused);
}

// Formats a millisecond time in the local time zone. tm_mon counts from 0, hence the added 1: 5
// March, 9:07 has tm_mon 2 and gives "预计结束时间：03月05日  09:07".
std::string CUIStateLogin::endText(int64_t ms) {
    const struct tm local = time_tm_local_from_ms(ms);
    // Wide enough for any int the fields could hold, though a calendar
    // field has two digits.
    char month[12], day[12], hour[12], minute[12];
    std::snprintf(month, sizeof month, "%02d", local.tm_mon + 1);
    std::snprintf(day, sizeof day, "%02d", local.tm_mday);
    std::snprintf(hour, sizeof hour, "%02d", local.tm_hour);
    std::snprintf(minute, sizeof minute, "%02d", local.tm_min);
    return std::string("预计结束时间：") + month + "月" + day + "日  " + hour + ":" + minute;
}

// Finds the maintenance status, from the poller if possible and otherwise by asking, then either
// shows one page or lets the game start.
void CUIStateLogin::LoginSuccessStateEnter() {
    static const char kFn[] = "CUIStateLogin::LoginSuccessStateEnter";
    stateServices().report->reportCommon(kLoginEventId, 0, gameId, "");

    // Status 1 matches none of the page branches below, so it lets the game through.
    int globalStatus = 1, gameStatus = 1;
    int64_t globalOffline = 0, globalOnline = 0, gameOffline = 0, gameOnline = 0;
    int statusError = 0;
    std::string statusMessage;
    std::string polledGame;
    MaintainService* maintain = stateServices().maintain;
    // The polled status counts only if it is for this game. The comparison stands after the call
    // because the call fills in polledGame.
    bool read = maintain->getStatus(polledGame, globalStatus, globalOffline, globalOnline, gameStatus,
                                    gameOffline, gameOnline) &&
                polledGame == gameId;
    if (!read) {
        // The call above may have written another game's values, so they are cleared before asking
        // again.
        globalStatus = gameStatus = 1;
        globalOffline = globalOnline = gameOffline = gameOnline = 0;
        read = maintain->poolOnce(gameId, kStatusTries, globalStatus, globalOffline, globalOnline, gameStatus,
                                  gameOffline, gameOnline, statusError, statusMessage);
    }
    LOGIN_LOG(REPORT_LOG_INFO, kFn,
              "[login]game %s status: global %d %" PRId64 " %" PRId64 ", game %d %" PRId64 " %" PRId64,
              gameId.c_str(), globalStatus, globalOffline, globalOnline, gameStatus, gameOffline, gameOnline);
    // Read after the query, so that time spent waiting for an answer counts towards a planned
    // shutdown.
    const int64_t now = static_cast<int64_t>(time_ms());

    // The order sets the priority: a failed query first, then the global status, then the game's
    // own.
    if (!read) {
        LOGIN_LOG(REPORT_LOG_ERROR, kFn, "get game %s status failed, %s", gameId.c_str(),
                  statusMessage.c_str());
        askPage(kErrorPage,
                {{"msg", ""},
                 {"brief", kStatusFailedText},
                 {"code",
                  errorCodeLine(cg::client::kModuleApplication, codes::kAppLoginStatusFailed, statusError)}},
                kFn);
    } else if (globalStatus == 0) {
        askPage(kOfflinePage, {{"msg", kOfflineText}, {"brief", endText(globalOnline)}, {"code", ""}}, kFn);
    } else if (globalStatus == 2 || (globalStatus == 3 && now >= globalOffline)) {
        // Status 3 blocks only from the offline time on. With globalOffline 1000, a now of 999
        // passes on to the game checks, while 1000 shows this page.
        askPage(kUnavailablePage,
                {{"msg", kGlobalMaintainText}, {"brief", endText(globalOnline)}, {"code", ""}}, kFn);
    } else if (gameStatus == 0) {
        // Reached only when the global status does not block; the end time shown is now the
        // game's.
        askPage(kOfflinePage, {{"msg", kOfflineText}, {"brief", endText(gameOnline)}, {"code", ""}}, kFn);
    } else if (gameStatus == 2 || (gameStatus == 3 && now >= gameOffline)) {
        askPage(kUnavailablePage, {{"msg", kGameMaintainText}, {"brief", endText(gameOnline)}, {"code", ""}},
                kFn);
    } else {
        // The only way to result 1. No event is sent, so the inner machine rests in kSuccess until
        // Leave clears its tables.
        result = kResultPass;
        requestChangeState();
    }
}

// Reports the login event with -1, where success reports 0. The game id may still be empty if the
// command line was refused before it was read.
void CUIStateLogin::LoginFailedStateEnter() {
    stateServices().report->reportCommon(kLoginEventId, -1, gameId, "");
    // Closing this page sends kPageDone, which leads through kExit to result 8.
    askPage(kFailedPage,
            {{"msg", kFailedText}, {"code", errorCodeLine(errorModule, errorCode, errorSubCode)}},
            "CUIStateLogin::LoginFailedStateEnter");
}
