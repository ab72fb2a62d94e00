#pragma once

// State 6: shows the error page that the game-running state wrote into the
// context (page, message, brief, code record) and waits; the page's buttons
// and its close reach the UI state manager's events ("app_exit", "ui_back",
// ...), which move the run on. The page is not modal and deletes itself
// when it closes.
//
// Ignore rule: for the games "110002", "500001" and "500022" an error with
// code 60406 shows no page; the state leaves at once with result 8 (Exit).
// Without a context, or without a dialog, it leaves the same way.
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

#include <QObject>

class CUIStateGameError : public QObject, public CfVaultState::IState {
    Q_OBJECT

public:
    CUIStateGameError(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : QObject(nullptr), IState(id, context, dispatcher) {}

    void Enter() override;
    void Leave() override {}
};
