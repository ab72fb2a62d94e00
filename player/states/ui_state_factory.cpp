#include "player/states/ui_state_factory.h"

#include "player/states/ui_state_exit.h"

#include <new>

CfVaultState::IState* CUIStateFactory::createState(int stateId, StateContext* context,
                                                   CfVaultState::IStateMsgDispatcher* dispatcher) {
    switch (stateId) {
        case CfVaultState::Exit:
            return new (std::nothrow) CUIStateExit(CfVaultState::Exit, context, dispatcher);
        default:
            return nullptr;
    }
}
