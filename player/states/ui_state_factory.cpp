/*
 * Turns a state id into a freshly allocated state object, giving each one its id, the context and
 * the dispatcher; no pointer is kept here.
 */
#include "player/states/ui_state_factory.h"

#include "player/states/state_env_check.h"
#include "player/states/net_test_state.h"
#include "player/states/ui_state_exit.h"
#include "player/states/ui_state_game_error.h"
#include "player/states/ui_state_game_running.h"
#include "player/states/ui_state_init.h"

#include <new>

// A null return has two causes that look alike to the caller: an id without a case below, or a
// failed allocation, since nothrow new yields null instead of throwing. The id passed to each
// constructor repeats the case label, so a new case must change both.
CfVaultState::IState* CUIStateFactory::createState(int stateId, StateContext* context,
                                                   CfVaultState::IStateMsgDispatcher* dispatcher) {
    switch (stateId) {
        case CfVaultState::Init:
            return new (std::nothrow) CUIStateInit(CfVaultState::Init, context, dispatcher);
        case CfVaultState::GameRunning:
            return new (std::nothrow) CUIStateGameRunning(CfVaultState::GameRunning, context, dispatcher);
        case CfVaultState::GameError:
            return new (std::nothrow) CUIStateGameError(CfVaultState::GameError, context, dispatcher);
        case CfVaultState::EnvCheck:
            return new (std::nothrow) StateEnvCheck(CfVaultState::EnvCheck, context, dispatcher);
        case CfVaultState::NetTest:
            return new (std::nothrow) StateNetTest(CfVaultState::NetTest, context, dispatcher);
        case CfVaultState::Exit:
            return new (std::nothrow) CUIStateExit(CfVaultState::Exit, context, dispatcher);
        default:
            return nullptr;
    }
}
