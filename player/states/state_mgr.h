#pragma once

// The table-driven state machine: looks the pair (state id, result) of the
// state that asks to change up in its transition table and replaces that
// state by the one the first matching row names.
//
// Calling order: set context, factory and dispatcher, add the rows, point
// the dispatcher's handler at the machine, start(); handleStateMsg for each
// request afterwards; stop() or destruction at the end. The machine owns the
// factory, the dispatcher and the current state, never the context.
//
// A change: the old state's Leave runs and the state is deleted before the
// next one is constructed, and the next state's Enter runs only once it is
// the current state, so a state that asks to change inside its own Enter is
// already current when the request arrives. Requests for a state that is not
// current are dropped. A request for a state already deleted must not reach
// the machine at all, since the next state may have its address:
// CUIStateManager hands a request over only while its state's alive token
// lives.
//
// When the table has no row for the pair, or the factory has no state for
// the id it names, the machine enters the fallback state instead (when one
// is set); when that cannot be made either, it calls the stranded handler
// and holds no state. A player must never be left running with no state
// and no window.
//
// Every change is reported to the change observer: the state that finished
// (-1 at start), its result (-1 at start), the state entered (-1 for none)
// and the milliseconds since start() on the steady clock.
//
// Threads: the player's main thread only. Enter may run a nested event loop
// that handles further requests; the machine touches nothing of a state
// after calling its Enter, and detaches a state before calling its Leave,
// so a nested request can neither double-delete nor resurrect it.

#include "player/states/ui_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace CfVaultState {

class StateMgr : public IStateMsgHandler {
public:
    using ChangeObserver = std::function<void(int fromState, int result, int toState, int64_t msSinceStart)>;

    StateMgr() = default;
    // stop(), then the factory and the dispatcher are deleted.
    ~StateMgr() override;
    StateMgr(const StateMgr&) = delete;
    StateMgr& operator=(const StateMgr&) = delete;

    void setContext(StateContext* context) { m_context = context; }
    void setFactory(IStateFactory* factory);
    void setDispatcher(IStateMsgDispatcher* dispatcher);
    // Appended by value; a duplicate pair is appended too (the first wins).
    void addTransition(StateTransition row) { m_transitions.push_back(row); }

    // kNoState (the default) leaves the machine without a state instead.
    void setFallbackState(int stateId) { m_fallbackState = stateId; }
    void setStrandedHandler(std::function<void()> handler) { m_stranded = std::move(handler); }
    void setChangeObserver(ChangeObserver observer) { m_observer = std::move(observer); }

    // Stops a running machine, then enters state 0 (or the fallback). False
    // without factory or dispatcher (onStart not called), or when no state
    // could be entered.
    bool start();
    // The dispatcher's onStop; the current state leaves and is deleted.
    void stop();
    void handleStateMsg(IState* state) override;
    IState* getCurrentState() const { return m_currentState; }

private:
    // Makes the state, or the fallback; null when neither can be made.
    IState* create(int stateId);
    void enterNew(int fromState, int result, int nextId);
    int64_t msSinceStart() const;

    StateContext* m_context = nullptr;
    IStateFactory* m_factory = nullptr;  // owned
    std::vector<StateTransition> m_transitions;
    IStateMsgDispatcher* m_dispatcher = nullptr;  // owned
    IState* m_currentState = nullptr;             // owned
    int m_fallbackState = kNoState;
    std::function<void()> m_stranded;
    ChangeObserver m_observer;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

}  // namespace CfVaultState
