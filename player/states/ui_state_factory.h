#pragma once

// Makes the player's UI states by id. Ids without a state in this build
// give null; the machine then enters its fallback state (Exit).
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

class CUIStateFactory : public CfVaultState::IStateFactory {
public:
    CfVaultState::IState* createState(int stateId, StateContext* context,
                                      CfVaultState::IStateMsgDispatcher* dispatcher) override;
};
