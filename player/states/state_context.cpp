/*
 * Leaving takes two steps: the request signal is queued back to this same object, whose slot stops
 * the machine before it quits the event loop.
 */
#include "player/states/state_context.h"

#include "player/states/state_mgr.h"

#include <QCoreApplication>

StateContext::StateContext(CfVaultState::StateMgr* mgr) : QObject(nullptr), stateMgr(mgr) {
    connect(this, &StateContext::toRequestLeave, this, &StateContext::onRequestLeave, Qt::QueuedConnection);
}

StateContext::~StateContext() {
    disconnect(this, &StateContext::toRequestLeave, this, &StateContext::onRequestLeave);
}

void StateContext::onRequestLeave() {
    if (stateMgr != nullptr) stateMgr->stop();
    QCoreApplication::quit();
}
