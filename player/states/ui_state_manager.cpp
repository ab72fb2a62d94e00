/*
 * Joins the state machine to the Qt event loop and to the application's UI events. init builds the
 * machine, its dispatcher, context and factory, and binds the events. From then on a state's
 * request passes through the dispatcher into a queue here and comes back from the event loop to
 * the machine, which picks the next state from the table. UI events take the same path by giving
 * the current state a result, or end the run through the context. uninit takes this apart in an
 * order that leaves no callback or queued call with a freed machine.
 */
#include "player/states/ui_state_manager.h"

#include "player/states/state_context.h"
#include "player/states/state_mgr.h"
#include "player/states/ui_state_factory.h"

#include "gamelink/report/report_log.h"
#include "morvacommon/widgets/custom/event_manager.h"

#include <new>

namespace {

using namespace CfVaultState;

// Rows read: state, its result, next state. The first matching row wins, so a second row for the
// same pair has no effect. TestHall has no row for 8 and reaches Exit through the fallback state
// instead.
const StateTransition kPlayerTransitions[] = {
    {Init, 8, Exit},
    {Init, 0, Login},
    {Login, 8, Exit},
    {Login, 1, EnvCheck},
    // A run driven by the test agent signs in with the harness's code and
    // waits in the test hall for the game to start.
    {Login, 3, TestHall},
    {EnvCheck, 8, Exit},
    {EnvCheck, 5, NetTest},
    {NetTest, 8, Exit},
    {NetTest, 6, GameRunning},
    {GameRunning, 8, Exit},
    {GameRunning, 7, GameError},
    {GameError, 8, Exit},
    // The test agent's start request ends the test hall with result 5.
    {TestHall, 5, NetTest},
};

// Must name every event that bindEvents binds: one left out would keep a callback with a dangling
// manager pointer.
const char* const kEvents[] = {"app_exit", "app_feedback", "app_update", "app_url", "ui_back"};

// Must stay equal to the result that the table's rows to Exit use.
constexpr int kLeaveResult = 8;

}  // namespace

CUIStateManager::CUIStateManager(FactoryMaker makeFactory)
    : QObject(nullptr), m_makeFactory(std::move(makeFactory)) {}

CUIStateManager::~CUIStateManager() {
    if (stateMgr != nullptr) uninit();
}

bool CUIStateManager::init() {
    // Queued, because a direct call would let the machine delete a state inside that state's own
    // Enter.
    connect(this, &CUIStateManager::toReqStateChange, this, &CUIStateManager::onReqStateChange,
            Qt::QueuedConnection);
    stateMgr = new (std::nothrow) StateMgr;
    if (stateMgr == nullptr) return false;
    for (const StateTransition& row : kPlayerTransitions) stateMgr->addTransition(row);
    msgDispatcher = new CUIStateMsgDispatcher(this);
    msgDispatcher->setMsgHandler(stateMgr);
    m_context = std::make_unique<StateContext>(stateMgr);
    stateContext = m_context.get();
    stateMgr->setContext(stateContext);
    stateMgr->setFactory(m_makeFactory ? m_makeFactory() : new (std::nothrow) CUIStateFactory);
    stateMgr->setDispatcher(msgDispatcher);
    stateMgr->setFallbackState(Exit);
    // Runs when not even the fallback state can be made; without it the event loop would go on
    // with no state.
    stateMgr->setStrandedHandler([this] { requestLeave(); });
    stateMgr->setChangeObserver([](int from, int result, int to, int64_t ms) {
        report_log(REPORT_LOG_INFO, __FILE__, "CUIStateManager::onStateChange", __LINE__,
                   "state change from %d result %d to %d at %lld ms", from, result, to,
                   static_cast<long long>(ms));
    });
    bindEvents();
    return true;
}

void CUIStateManager::start() {
    if (stateMgr != nullptr) stateMgr->start();
}

void CUIStateManager::uninit() {
    unbindEvents();
    disconnect(this, &CUIStateManager::toReqStateChange, this, &CUIStateManager::onReqStateChange);
    // Qt may still deliver a queued call posted before the disconnect; it finds the queue empty
    // and returns.
    m_queued.clear();
    msgDispatcher = nullptr;
    // A leave request still queued on the context must not reach the
    // machine once it is gone.
    if (stateContext != nullptr) stateContext->stateMgr = nullptr;
    stateContext = nullptr;
    delete stateMgr;
    stateMgr = nullptr;
}

void CUIStateManager::requestChangeState(IState* state) {
    // The 65th waiting request gets neither an entry nor a signal, which keeps the two in step.
    if (m_queued.size() >= kMaxQueuedRequests) {
        if (!m_overflowLogged) {
            m_overflowLogged = true;
            report_log(REPORT_LOG_ERROR, __FILE__, "CUIStateManager::requestChangeState", __LINE__,
                       "too many state change requests waiting, dropping");
        }
        return;
    }
    // A null state gets an empty token, which counts as expired, so the request is dropped on
    // delivery.
    m_queued.emplace_back(state, state != nullptr ? state->aliveToken() : std::weak_ptr<void>());
    emit toReqStateChange(state);
}

void CUIStateManager::onReqStateChange(IState* pState) {
    if (m_queued.empty()) return;
    auto request = m_queued.front();
    // Removed before the machine is called, since the next state's Enter may run a nested loop
    // that comes back into this slot.
    m_queued.pop_front();
    if (m_queued.empty()) m_overflowLogged = false;
    if (request.first != pState || request.second.expired()) return;
    if (msgDispatcher != nullptr && msgDispatcher->getMsgHandler() != nullptr) {
        msgDispatcher->getMsgHandler()->handleStateMsg(pState);
    }
}

// Replaces any result the state had set, then uses the normal request path, so the state is
// deleted later from the loop and not under the event's sender.
void CUIStateManager::endCurrentState() {
    if (stateMgr == nullptr) return;
    IState* state = stateMgr->getCurrentState();
    if (state == nullptr) return;
    state->result = kLeaveResult;
    if (state->dispatcher != nullptr) state->dispatcher->requestChangeState(state);
}

void CUIStateManager::requestLeave() {
    if (stateContext != nullptr) emit stateContext->toRequestLeave();
}

void CUIStateManager::bindEvents() {
    auto* events = cg::ui::custom::EventManager::instance();
    // These callbacks hold a bare pointer to the manager, so they must be unbound before it is
    // destroyed.
    events->bind("app_exit", kEventKey, [this](const std::string&) { endCurrentState(); });
    events->bind("app_feedback", kEventKey, [](const std::string&) {});
    events->bind("app_update", kEventKey, [this](const std::string&) { requestLeave(); });
    events->bind("app_url", kEventKey, [](const std::string&) {});
    events->bind("ui_back", kEventKey, [this](const std::string&) { endCurrentState(); });
}

void CUIStateManager::unbindEvents() {
    auto* events = cg::ui::custom::EventManager::instance();
    for (const char* event : kEvents) events->unbind(event, kEventKey);
}
