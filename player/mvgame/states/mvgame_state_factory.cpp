/*
 * Picks the login and test hall states for this player, preferring the agent's login when a test
 * agent is active, and passes other ids to the base factory.
 */
#include "player/mvgame/states/mvgame_state_factory.h"

#include "player/mvgame/states/ui_state_login.h"
#include "player/mvgame/states/ui_state_test_hall.h"
#include "player/mvgame/states/ui_state_test_login.h"

#include "morvacommon/autotest/test_auto.h"

#include <new>

CfVaultState::IState* MvgameStateFactory::createState(int stateId, StateContext* context,
                                                      CfVaultState::IStateMsgDispatcher* dispatcher) {
    // A run driven by the test agent signs in with the harness's code, and
    // the agent's start request reaches the test hall.
    TestAuto* agent = TestAuto::active();
    if (stateId == CfVaultState::Login) {
        // The agent is handed on to the test login, which therefore needs it non-null.
        if (agent != nullptr)
            return new (std::nothrow) CUIStateTestLogin(CfVaultState::Login, context, dispatcher, agent);
        // With std::nothrow, a failed allocation comes back as a null state, not as an exception.
        return new (std::nothrow) CUIStateLogin(CfVaultState::Login, context, dispatcher);
    }
    if (stateId == CfVaultState::TestHall) {
        auto* hall = new (std::nothrow) CUIStateTestHall(CfVaultState::TestHall, context, dispatcher);
        // The hall is the connection's receiver, so Qt drops the connection when the hall is
        // deleted.
        if (hall != nullptr && agent != nullptr)
            QObject::connect(agent, &TestAuto::toRequestStartGame, hall,
                             &CUIStateTestHall::onRequestAutoTestStartGame);
        return hall;
    }
    return CUIStateFactory::createState(stateId, context, dispatcher);
}
