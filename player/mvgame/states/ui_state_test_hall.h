#pragma once

// State 3, the test hall: a waiting room for automated tests. Enter makes
// sure the region list is being fetched (it starts the list's refresh when
// the list is still empty) and, in a run driven by the test agent, asks the
// harness for the game (GameGetParams); the state then waits for a start request,
// onRequestAutoTestStartGame, which puts the requested game and command
// line into the StateContext and ends the state with result 5 (on to the
// network test).
//
// Start request: when the context lacks a game id or a game name, the
// context's game becomes (game_id, "内部测试游戏", type 0); a game the
// context already has stays. A non-empty cmd replaces the context's command
// line. A request before Enter does nothing.
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

#include <QObject>
#include <QString>

class RegionList;

class CUIStateTestHall : public QObject, public CfVaultState::IState {
    Q_OBJECT

public:
    // `regions`: the list whose refresh Enter may start; null takes the
    // process's one list. Not owned; it outlives the state.
    CUIStateTestHall(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher,
                     RegionList* regions = nullptr);

    void Enter() override;
    void Leave() override;

    static constexpr int kStartResult = 5;
    static constexpr const char* kTestGameName = "内部测试游戏";
    static constexpr int kTestGameType = 0;

public slots:
    void onRequestAutoTestStartGame(QString game_id, QString cmd);

private:
    RegionList* const m_regions;  // not owned
    // Set by Enter: the request waits for it.
    StateContext* m_context = nullptr;
};
