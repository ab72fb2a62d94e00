#pragma once

// The parts of the player's table-driven UI state machine that know nothing
// of the player: a state, the factory that makes states, and the dispatcher
// that carries a state's request to change to the machine (StateMgr,
// state_mgr.h).
//
// A state does its work, writes its result and passes itself to its
// dispatcher's requestChangeState; it never deletes itself. The machine
// deletes it, through this base, once the request is handled.
//
// A state that runs a nested event loop (a modal dialog) may be deleted
// inside that loop: the loop can deliver the state's own change request, or
// an application event that ends it. Such code takes aliveToken() before the
// loop and returns at once, touching no member, when the token has expired
// after it:
//
//     std::weak_ptr<void> alive = aliveToken();
//     dialog.exec();
//     if (alive.expired()) return;
//
// Threads: the player's main thread only.

#include <memory>

class StateContext;

namespace CfVaultState {

// The player's state numbers; -1 stands for no state.
enum UIStateId {
    Init = 0,
    Login = 1,
    EnvCheck = 2,
    TestHall = 3,
    NetTest = 4,
    GameRunning = 5,
    GameError = 6,
    Exit = 7,
};
constexpr int kNoState = -1;

// One row of the transition table: the state that finished, the result it
// wrote, the state to create next.
struct StateTransition {
    int fromState;
    int result;
    int toState;
};

class IStateMsgDispatcher;

class IState {
public:
    IState(int id, StateContext* context, IStateMsgDispatcher* dispatcher)
        : id(id), context(context), dispatcher(dispatcher), m_alive(std::make_shared<int>(0)) {}
    // Expires every token handed out before the state's members go.
    virtual ~IState() { m_alive.reset(); }
    IState(const IState&) = delete;
    IState& operator=(const IState&) = delete;

    // The state becomes current; every state's own Enter begins the same way.
    virtual void Enter() { result = -1; }
    // The state stops being current.
    virtual void Leave() {}

    void setResult(int value) { result = value; }
    StateContext* getContext() const { return context; }
    // Passes this state to the dispatcher, when there is one.
    inline void requestChangeState();
    // Expires when this state is deleted.
    std::weak_ptr<void> aliveToken() const { return m_alive; }

    const int id;
    int result = -1;
    StateContext* context;            // not owned
    IStateMsgDispatcher* dispatcher;  // not owned; may be null

private:
    std::shared_ptr<int> m_alive;
};

class IStateFactory {
public:
    virtual ~IStateFactory() = default;
    // A new state for the id, or null when this factory has none.
    virtual IState* createState(int stateId, StateContext* context, IStateMsgDispatcher* dispatcher) = 0;
};

class IStateMsgHandler {
public:
    virtual ~IStateMsgHandler() = default;
    virtual void handleStateMsg(IState* state) = 0;
};

class IStateMsgDispatcher {
public:
    virtual ~IStateMsgDispatcher() { msgHandler = nullptr; }
    virtual void onStart() = 0;
    virtual void onStop() = 0;
    virtual void requestChangeState(IState* state) = 0;

    void setMsgHandler(IStateMsgHandler* handler) { msgHandler = handler; }
    IStateMsgHandler* getMsgHandler() const { return msgHandler; }
    void dispatchStateMsg(IState* state) {
        if (msgHandler != nullptr) msgHandler->handleStateMsg(state);
    }

protected:
    IStateMsgHandler* msgHandler = nullptr;  // not owned
};

inline void IState::requestChangeState() {
    if (dispatcher != nullptr) dispatcher->requestChangeState(this);
}

}  // namespace CfVaultState
