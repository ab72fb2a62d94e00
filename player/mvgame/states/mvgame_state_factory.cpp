#include "player/mvgame/states/mvgame_state_factory.h"

#include "player/mvgame/states/ui_state_login.h"
#include "player/mvgame/states/ui_state_test_hall.h"

#include <new>

CfVaultState::IState* MvgameStateFactory::createState(int stateId, StateContext* context,
                                                      CfVaultState::IStateMsgDispatcher* dispatcher) {
    if (stateId == CfVaultState::Login) {
        return new (std::nothrow) CUIStateLogin(CfVaultState::Login, context, dispatcher);
    }
    if (stateId == CfVaultState::TestHall) {
        return new (std::nothrow) CUIStateTestHall(CfVaultState::TestHall, context, dispatcher);
    }
    return CUIStateFactory::createState(stateId, context, dispatcher);
}
