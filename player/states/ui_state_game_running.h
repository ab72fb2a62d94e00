#pragma once

// State 5 of the player's UI machine: the running game. It makes the game
// window and the session driver (GameManager), starts the session with the
// schedule result that the network-test state left in the context, keeps
// the network-test dialog on screen until the first video frame, and then
// lives as long as the game does. As the session's IGameStatusNotify it
// turns status notices into reconnect notices and reports, or into the end
// of the state:
//   - result 8 (Exit): the user closed the game window or the dialog, a
//     clean end (status 5 or 9 with code 0), "ui_state_hall";
//   - result 7 (GameError): a terminal notice with an error code, a
//     maintenance notice, a start failure without a dialog,
//     "ui_state_game_error". The error page, message, brief and code
//     record are written to the context first.
// Only the first terminal notice counts; statuses 2 (first frame), 4
// (reconnecting) and 10 (document upload) are never terminal.
//
// Ownership: the state takes the dialog from the context at Enter (and
// clears the context's pointer, so nothing else holds it), owns the game
// window and the manager, and releases all three at Leave.
//
// Services: GameRunningServices::current(), filled with the process's own
// on first use; reports, report_error and the time-cost record come from
// stateServices(). Tests replace members and put them back.
//
// Threads: the player's main thread only. The manager's notices arrive
// through its queued signal; the dialog's toExit and toShowFeedbackWnd
// through queued connections. The feedback window runs modally inside
// onShowFeedbackWnd, and the state may be deleted during that run.

#include "player/states/ui_state.h"

#include "gamelink/game/error_helper.h"
#include "morvacommon/game/game_status_notify.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class FeedbackHelper;
class GameManager;
class GameWindow;
class NetTestDialog;
class QWidget;

struct GameRunningServices {
    // report_reconnect(result, tryCount, elapsedMs, code, subCode, 0, 0, message).
    std::function<void(int result, int tryCount, int64_t elapsedMs, int code, int subCode,
                       const std::string& message)>
        reportReconnect;
    // report_set_game_info(processId, threadId).
    std::function<void(const std::string& processId, const std::string& threadId)> setGameInfo;
    // set_crash_report_gid.
    std::function<void(int gameId)> setCrashGameId;
    // IInfo::getProcessId.
    std::function<std::string()> processId;
    // OviskFeedbackHelper::setLastGameInfo.
    std::function<void(const std::string& gameId, const std::string& cgsIp, const std::string& proxyIp,
                       const std::string& proxyPort)>
        setLastGameInfo;
    std::function<int64_t()> nowMs;  // time_ms

    static GameRunningServices& current();
    static GameRunningServices production();
};

class CUIStateGameRunning : public QObject, public CfVaultState::IState, public IGameStatusNotify {
    Q_OBJECT

public:
    static constexpr int kResultGameError = 7;
    static constexpr int kResultExit = 8;

    CUIStateGameRunning(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher);
    ~CUIStateGameRunning() override;

    void Enter() override;
    void Leave() override;

    void GameStatusCallbackOnMainThread(int statusId, const cg::client::error::ErrorHelper& error) override;
    void MaintainStatusCallbackOnMainThread(MAINTAINSERVICE_GLOBAL_STATUS globalStatus,
                                            int64_t globalOfflineTime, int64_t globalOnlineTime,
                                            MAINTAINSERVICE_GAME_STATUS gameStatus, int64_t gameOfflineTime,
                                            int64_t gameOnlineTime) override;

    // "预计结束时间：<month>月<day>日 <hh>:<mm>" of a time in ms since 1970,
    // local calendar time.
    static QString endTimeText(int64_t ms);

    // What the tests look at.
    GameWindow* gameWindowForTest() const { return gameWindow; }
    GameManager* gameManagerForTest() const { return gameManager; }
    NetTestDialog* dialogForTest() const { return netTestDialog; }

signals:
    void toShowFeedbackWnd(QWidget* parent);

protected slots:
    void handleFirstFrameNotify();
    void showErrorMsg(int errorId, QString title, QString desc);
    void onExit();
    void onFeedbackDestroyed(QObject* obj);
    void onShowFeedbackWnd(QWidget* parent);

private:
    void bindCustomEvent();
    void unbindCustomEvent();
    void onGameReconnecting(const cg::client::error::ErrorHelper& error);
    int64_t reconnectElapsed() const;
    void reportReconnectSuccess();
    void reportReconnectFailure();
    void reportReconnect(int outcome);
    void releaseDialog();
    // Writes the context's error fields and leaves with result 7.
    void leaveWithError(const QString& page, const QString& message, const QString& brief, int module,
                        int code, int subCode);
    void finish(int value);

    bool terminalHandled = false;
    std::string instanceId;  // UTF-8
    std::string gameId;      // UTF-8
    StateContext* stateContext = nullptr;
    GameWindow* gameWindow = nullptr;          // owned
    GameManager* gameManager = nullptr;        // owned
    NetTestDialog* netTestDialog = nullptr;    // owned once taken
    FeedbackHelper* feedbackHelper = nullptr;  // owned by the running onShowFeedbackWnd
    bool firstFrameShown = false;
    bool userExited = false;
    int64_t reconnectStart = 0;  // ms of time_ms; 0: no series
    int reconnectCount = 0;
    cg::client::error::ErrorHelper firstReconnectError;
};
