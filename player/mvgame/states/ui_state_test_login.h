#pragma once

// State 1 of a run driven by the test agent: in place of the launcher's
// hand-off, the harness's one-time code signs the test account in. Enter
// asks the harness for the code (LoginGetParams, once the link is open); the
// agent hands the code to the account (LoginParams); the account's outcome
// goes back to the harness (LoginResultParams) and, when signed in, the
// user's strings are published as the launcher's would be and the state
// leaves with result 3 (on to the test hall); a refused sign-in leaves with
// result 8 (Exit).
//
// The code, the session key and the launch token are never logged.
//
// Threads: the player's main thread; the account's events arrive on its
// sign-in thread and are queued here.

#include "player/states/ui_state.h"

#include "signkit/user.h"

#include <QObject>

class TestAuto;

class CUIStateTestLogin : public QObject,
                          public CfVaultState::IState,
                          public cg::client::user::IUserCallback {
    Q_OBJECT

public:
    // `account`: the test account (null takes the sign-in library's).
    CUIStateTestLogin(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher,
                      TestAuto* agent, cg::client::user::IUser* account = nullptr);
    ~CUIStateTestLogin() override;

    void Enter() override;
    void Leave() override;

    static constexpr int kSignedInResult = 3;
    static constexpr int kExitResult = 8;

private:
    // IUserCallback, on the account's thread.
    void onUserEvent(int kind, int code, int subCode, const void* data, int size) override;
    // Main thread.
    void onSignInOutcome(int code, int subCode);
    void askForCode();

    TestAuto* const m_agent;                   // not owned
    cg::client::user::IUser* const m_account;  // process-wide, not owned
    bool m_asked = false;
    bool m_done = false;
};
