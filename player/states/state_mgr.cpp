/*
 * Replaces the current state by the one the table names. Both start and handleStateMsg end in
 * enterNew, which gets a state from create, makes it current, tells the observer and only then
 * runs its Enter. m_currentState is cleared before a state's Leave, so a request arriving during
 * Leave matches nothing and is dropped.
 */
#include "player/states/state_mgr.h"

namespace CfVaultState {

StateMgr::~StateMgr() {
    stop();
    delete m_factory;
    m_factory = nullptr;
    delete m_dispatcher;
    m_dispatcher = nullptr;
    m_transitions.clear();
}

void StateMgr::setFactory(IStateFactory* factory) {
    // Setting the same pointer again must not delete the object that stays in use.
    if (factory != m_factory) delete m_factory;
    m_factory = factory;
}

void StateMgr::setDispatcher(IStateMsgDispatcher* dispatcher) {
    if (dispatcher != m_dispatcher) delete m_dispatcher;
    m_dispatcher = dispatcher;
}

void StateMgr::stop() {
    if (m_dispatcher != nullptr) m_dispatcher->onStop();
    IState* state = m_currentState;
    if (state == nullptr) return;
    m_currentState = nullptr;
    state->Leave();
    delete state;
}

bool StateMgr::start() {
    stop();
    if (m_factory == nullptr || m_dispatcher == nullptr) return false;
    m_started = std::chrono::steady_clock::now();
    m_dispatcher->onStart();
    enterNew(kNoState, -1, Init);
    return m_currentState != nullptr;
}

void StateMgr::handleStateMsg(IState* state) {
    if (state == nullptr || state != m_currentState) return;
    // Copied now, because the state is deleted before enterNew needs both values.
    const int fromState = state->id;
    const int result = state->result;
    int nextId = kNoState;
    for (const StateTransition& row : m_transitions) {
        if (row.fromState == fromState && row.result == result) {
            nextId = row.toState;
            break;
        }
    }
    m_currentState = nullptr;
    state->Leave();
    delete state;
    enterNew(fromState, result, nextId);
}

IState* StateMgr::create(int stateId) {
    if (m_factory == nullptr) return nullptr;
    IState* state = stateId != kNoState ? m_factory->createState(stateId, m_context, m_dispatcher) : nullptr;
    // With no matching row stateId is -1, so the factory is first asked for the fallback. If the
    // fallback itself was requested and failed, it is not tried twice.
    if (state == nullptr && m_fallbackState != kNoState && stateId != m_fallbackState) {
        state = m_factory->createState(m_fallbackState, m_context, m_dispatcher);
    }
    return state;
}

void StateMgr::enterNew(int fromState, int result, int nextId) {
    IState* next = create(nextId);
    m_currentState = next;
    if (m_observer) m_observer(fromState, result, next != nullptr ? next->id : kNoState, msSinceStart());
    if (next == nullptr) {
        if (m_stranded) m_stranded();
        return;
    }
    // Enter may run a nested loop in which `next` is replaced and deleted:
    // nothing of it is touched afterwards.
    next->Enter();
}

int64_t StateMgr::msSinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started)
        .count();
}

}  // namespace CfVaultState
