#pragma once

// The last state: entering it ends the run. Its Enter asks the context to
// stop the machine and quit the event loop (StateContext::toRequestLeave,
// delivered later from the event loop); the program then shuts down.
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

class CUIStateExit : public CfVaultState::IState {
public:
    CUIStateExit(int id, StateContext* context, CfVaultState::IStateMsgDispatcher* dispatcher)
        : IState(id, context, dispatcher) {}

    void Enter() override;
    void Leave() override;
};
