#pragma once

// Makes the player's shared UI states by id: Init, EnvCheck, NetTest,
// GameRunning, GameError and Exit. The program adds its own states (login)
// by deriving from this factory (player/mvgame/states). Ids without a state
// give null; the machine then enters its fallback state (Exit).
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

class CUIStateFactory : public CfVaultState::IStateFactory {
public:
    CfVaultState::IState* createState(int stateId, StateContext* context,
                                      CfVaultState::IStateMsgDispatcher* dispatcher) override;
};
