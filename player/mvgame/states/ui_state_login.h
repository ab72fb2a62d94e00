#pragma once

// State 1: takes over what the launcher side handed to this process, the
// game (command line "-i"/"--id", "-n"/"--name", optional "-z"/"--zone" and
// "-m"/"--mbsig") and the user's credentials (the SecurityDataBlock behind
// the descriptor of "-s"/"--sd", platform/handoff/security_data.h), checks
// that a session key and a launch token arrived, publishes the user's
// strings, asks whether the service and the game are open, and leaves with
// result 1 (on to the environment check) or, after a page, 8 (Exit).
//
// Inside runs a small machine of its own (corekit::SimpleStateMachine):
//   sub-states 0 Init, 1 Exit, 2 VerifyToken, 3 Success, 4 Failed;
//   events 0 start, 1 hand-off accepted, 2 refused, 3 page finished;
//   rows (0,0,2) (0,3,1) (2,1,3) (2,2,4) (3,3,1) (4,3,1).
// Events travel only through the queued signal
// toRequestSimpleStateMachineChange, so each enter action runs in its own
// turn of the event loop. Entering Exit emits -1, whose step runs Exit's
// leave action: result 8 and the change request.
//
// Refusals (reported as module 6 with "login_session_request_error" and
// shown on login_failed with the code line):
//   no context                                      50603, 1
//   "id", "name" or "sd" missing                    50209, 2
//   no block, or no session key or launch token     50603, 0
// The block is read once; the reader closes its descriptor.
//
// Pages run after the sub-machine's step has returned, never inside it:
// a "ui_back" or "app_exit" during a page may delete this state, and the
// code after the page then returns without touching it.
//
// Session key, launch token and mibao signature are never logged.
//
// Threads: the player's main thread only.

#include "player/states/state_page.h"
#include "player/states/ui_state.h"

#include "morvacommon/player_errors.h"
#include "outside/corekit/simple_state_machine.h"
#include "platform/handoff/launch_credentials.h"

#include <QObject>

#include <memory>
#include <string>

class CUIStateLogin : public QObject,
                      public CfVaultState::IState,
                      public corekit::SimpleStateMachine<CUIStateLogin> {
    Q_OBJECT

public:
    CUIStateLogin(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher);
    ~CUIStateLogin() override;

    void Enter() override;
    void Leave() override;

    void LoginStateInitEnter();
    void LoginStateExitEnter();
    void LoginStateExitLeave();
    void LoginStateVerifyTokenEnter();
    void LoginSuccessStateEnter();
    void LoginFailedStateEnter();

    static constexpr int kLoginEventId = 20200;
    static constexpr int kStatusTries = 3;

    // "预计结束时间：MM月DD日  HH:MM" for a time in ms, in local time.
    static std::string endText(int64_t ms);

signals:
    void toRequestSimpleStateMachineChange(int act_id);

private slots:
    void onRequestSimpleStateMachineChange(int act_id);

private:
    struct Page {
        std::string file;
        PageLabels labels;
        const char* function;
    };
    // Runs after the step that asked for it; then event 3 follows.
    void askPage(std::string file, PageLabels labels, const char* function);

    std::string gameId;
    std::string gameName;
    std::string gameZone;
    std::string mibaoSig;
    std::string openId;
    // Read once from the hand-off; handed to the context whole.
    morva::platform::LaunchCredentials credentials;
    // Nothing fills it yet: it reaches the context empty.
    std::string cmdLine;
    int errorModule = cg::client::player::kModuleLaunch;
    int errorCode = 0;
    int errorSubCode = 0;
    std::unique_ptr<Page> m_page;
};
