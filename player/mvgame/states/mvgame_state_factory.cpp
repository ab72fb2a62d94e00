#include "player/mvgame/states/mvgame_state_factory.h"

#include "player/mvgame/states/ui_state_login.h"

#include <new>

CfVaultState::IState* MvgameStateFactory::createState(int stateId, StateContext* context,
                                                      CfVaultState::IStateMsgDispatcher* dispatcher) {
    if (stateId == CfVaultState::Login) {
        return new (std::nothrow) CUIStateLogin(CfVaultState::Login, context, dispatcher);
    }
    return CUIStateFactory::createState(stateId, context, dispatcher);
}
