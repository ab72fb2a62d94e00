#pragma once

// The program's state factory: the shared states (CUIStateFactory) and the
// states of this player build (login, the test hall).
//
// Threads: the player's main thread only.

#include "player/states/ui_state_factory.h"

class MvgameStateFactory : public CUIStateFactory {
public:
    CfVaultState::IState* createState(int stateId, StateContext* context,
                                      CfVaultState::IStateMsgDispatcher* dispatcher) override;
};
