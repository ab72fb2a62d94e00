#pragma once

// The dispatcher the player's states hold: a state's change request goes to
// the requester (the UI state manager), which queues it for the event loop.
//
// Threads: the player's main thread only.

#include "player/states/ui_state.h"

class IRequestChangeState {
public:
    virtual ~IRequestChangeState() = default;
    virtual void requestChangeState(CfVaultState::IState* state) = 0;
};

class CUIStateMsgDispatcher : public CfVaultState::IStateMsgDispatcher {
public:
    explicit CUIStateMsgDispatcher(IRequestChangeState* requester) : m_requester(requester) {}

    void onStart() override {}
    void onStop() override {}
    void requestChangeState(CfVaultState::IState* state) override {
        if (m_requester != nullptr) m_requester->requestChangeState(state);
    }

private:
    IRequestChangeState* m_requester;  // not owned
};
