#pragma once

// The player's screen flow: the state machine (state_mgr.h) with the
// player's transition table, the state factory and the dispatcher, the one
// StateContext of the run, and five application-wide UI events.
//
// Requests: a state's request reaches requestChangeState, which queues it
// (toReqStateChange, a queued connection to onReqStateChange), so states are
// replaced only from the event loop, after the requesting code has
// returned, also when it asked inside its own Enter or a modal dialog. A
// queued request is handed to the machine only while the state that made it
// still lives, so a request that outlives its state is dropped even when a
// new state took the old one's address.
//
// Table: the player's eleven rows, plus (Login, 3) -> TestHall, where a run
// driven by the test agent goes once signed in, and (TestHall, 5) -> NetTest,
// where the agent's start request leads. When no row or no state fits, the
// machine enters Exit; when Exit cannot be made, the run ends through
// StateContext::toRequestLeave. Every change is logged as
// "state change from %d result %d to %d at %lld ms" (ms since start).
//
// Events, bound under the key "ui_state_manager" by init and unbound by
// uninit:
//   "app_exit", "ui_back"  the current state ends with result 8 (to Exit);
//                          nothing without a current state;
//   "app_update"           the run ends at once (toRequestLeave), without
//                          passing through Exit;
//   "app_feedback", "app_url"  nothing here (the registry's own bindings
//                          act on them).
//
// Life: construct, init, start, run the event loop, uninit. The destructor
// runs uninit when it has not run.
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"
#include "player/states/ui_state_msg_dispatcher.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

class StateContext;
namespace CfVaultState {
class StateMgr;
}

class CUIStateManager : public QObject, public IRequestChangeState {
    Q_OBJECT

public:
    using FactoryMaker = std::function<CfVaultState::IStateFactory*()>;

    // The product's factory is CUIStateFactory; a maker may give another
    // (it may return null: the machine then has no state to start).
    explicit CUIStateManager(FactoryMaker makeFactory = FactoryMaker());
    ~CUIStateManager() override;

    // Builds the machine and binds the events; false when the machine
    // cannot be allocated.
    bool init();
    void start();
    void uninit();

    void requestChangeState(CfVaultState::IState* state) override;

    StateContext* context() const { return stateContext; }
    CfVaultState::StateMgr* machine() const { return stateMgr; }

    static constexpr const char* kEventKey = "ui_state_manager";
    // Requests waiting for the event loop; more are dropped (logged once).
    static constexpr size_t kMaxQueuedRequests = 64;

signals:
    void toReqStateChange(CfVaultState::IState* pState);

protected slots:
    void onReqStateChange(CfVaultState::IState* pState);

private:
    void bindEvents();
    void unbindEvents();
    void endCurrentState();
    void requestLeave();

    FactoryMaker m_makeFactory;
    CUIStateMsgDispatcher* msgDispatcher = nullptr;  // owned by the machine
    CfVaultState::StateMgr* stateMgr = nullptr;      // owned
    StateContext* stateContext = nullptr;            // m_context's
    std::unique_ptr<StateContext> m_context;
    // One entry per queued toReqStateChange, in emission order.
    std::deque<std::pair<CfVaultState::IState*, std::weak_ptr<void>>> m_queued;
    bool m_overflowLogged = false;
};
