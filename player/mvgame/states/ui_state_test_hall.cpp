#include "player/mvgame/states/ui_state_test_hall.h"

#include "player/states/state_context.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/regionlist/region_list.h"

CUIStateTestHall::CUIStateTestHall(int id, StateContext* context,
                                   CfVaultState::IStateMsgDispatcher* dispatcher, RegionList* regions)
    : QObject(nullptr),
      IState(id, context, dispatcher),
      m_regions(regions != nullptr ? regions : Singleton<RegionList>::instance()) {}

void CUIStateTestHall::Enter() {
    GAMELINK_LOG(REPORT_LOG_TRACE, "CUIStateTestHall::Enter", "%s", "");
    IState::Enter();
    // The network test reads the list next: an empty one has to be fetched
    // (refresh does nothing while a pull runs or after one has ended).
    if (m_regions->getRegionList().empty()) m_regions->refresh();
    m_context = getContext();
    // The harness answers with the game to start (the agent's start request).
    if (TestAuto* agent = TestAuto::active()) agent->sendGameGetParams();
}

void CUIStateTestHall::Leave() { GAMELINK_LOG(REPORT_LOG_TRACE, "CUIStateTestHall::Leave", "%s", ""); }

void CUIStateTestHall::onRequestAutoTestStartGame(QString game_id, QString cmd) {
    if (m_context == nullptr) return;
    if (m_context->gameId.isEmpty() || m_context->gameName.isEmpty())
        m_context->setGame(game_id, QString::fromUtf8(kTestGameName), kTestGameType);
    if (!cmd.isEmpty()) m_context->setCommandLine(cmd);
    setResult(kStartResult);
    requestChangeState();
}
