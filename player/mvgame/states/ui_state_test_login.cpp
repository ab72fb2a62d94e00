/*
 * Stands in for the launch sign-in during an automated test run, driven by two outside objects:
 * the test agent, which talks to the harness, and the test account, which signs in. Enter hooks
 * the state to both, and the code is asked for as soon as the agent's link is up. The account
 * answers through onUserEvent on its own thread, which only queues the outcome to the main thread.
 * There onSignInOutcome runs its body once, fills the context, answers the harness and requests
 * the state change, in that order.
 */
#include "player/mvgame/states/ui_state_test_login.h"

#include "player/states/state_context.h"

#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "gamelink/user/user_internal.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/setting/settings.h"
#include "signkit/user_event_codes.h"

#include <cstdlib>
#include <string>

namespace {

namespace user = cg::client::user;

constexpr int kUserType = 2;

// Building a std::string from a null pointer is undefined, so a null from the account or the
// environment info becomes an empty string here.
std::string text(const char* value) { return value ? value : ""; }

}  // namespace

CUIStateTestLogin::CUIStateTestLogin(int id, StateContext* context,
                                     CfVaultState::IStateMsgDispatcher* dispatcher, TestAuto* agent,
                                     user::IUser* account)
    : QObject(nullptr),
      IState(id, context, dispatcher),
      m_agent(agent),
      m_account(account != nullptr ? account : user::UserFactory::instance(user::USER_ACCOUNT_TEST)) {}

CUIStateTestLogin::~CUIStateTestLogin() {
    // No event may reach a state that is gone.
    if (m_account) m_account->setCallback(nullptr);
}

void CUIStateTestLogin::Enter() {
    GAMELINK_LOG(REPORT_LOG_TRACE, "CUIStateTestLogin::Enter", "%s", "");
    IState::Enter();
    if (m_agent == nullptr || m_account == nullptr) {
        setResult(kExitResult);
        requestChangeState();
        return;
    }
    // The service address and the callback are set before a code can be asked for, so an early
    // outcome already finds this state listening.
    m_account->setApiBase(Settings::instance()->getApiService().toUtf8().constData());
    m_account->setCallback(this);
    // The link may still be opening: ask once it is announced, after the
    // agent's ClientStarted.
    connect(m_agent, &TestAuto::toConnected, this, &CUIStateTestLogin::askForCode);
    // A link that opened before the connect above announces nothing more, so it is checked here as
    // well. m_asked keeps the two paths from asking twice.
    if (m_agent->linkReady()) askForCode();
}

void CUIStateTestLogin::Leave() {
    GAMELINK_LOG(REPORT_LOG_TRACE, "CUIStateTestLogin::Leave", "%s", "");
    if (m_agent) disconnect(m_agent, nullptr, this, nullptr);
}

void CUIStateTestLogin::askForCode() {
    if (m_asked || m_done) return;
    // Takes the send's own result: after a false return m_asked stays false, and a later
    // toConnected asks again.
    m_asked = m_agent->sendLoginGetParams();
}

void CUIStateTestLogin::onUserEvent(int kind, int code, int subCode, const void* data, int size) {
    // The callback owns the buffer. It is released before the kind is looked at, so events that
    // are ignored do not leak it.
    std::free(const_cast<void*>(data));
    (void)size;
    if (kind != user::kUserEventCodeLogin) return;
    // Passing this as the context object makes Qt drop the queued call when the state is destroyed
    // before it runs.
    QMetaObject::invokeMethod(
        this, [this, code, subCode] { onSignInOutcome(code, subCode); }, Qt::QueuedConnection);
}

void CUIStateTestLogin::onSignInOutcome(int code, int subCode) {
    // Set before any other work, so a second login event neither answers the harness again nor
    // requests another change.
    if (m_done) return;
    m_done = true;
    cg::client::env::IInfo* info = cg::client::env::InfoFactory::instance();
    const std::string deviceId = info ? text(info->getDeviceId()) : std::string();
    const std::string processId = info ? text(info->getProcessId()) : std::string();
    if (code != user::kCodeLoginOk) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CUIStateTestLogin::onSignInOutcome", "test sign-in failed: %d, %d",
                     code, subCode);
        m_agent->sendLoginResultParams(
            false, deviceId, "", "", processId,
            "sign-in failed " + std::to_string(code) + " " + std::to_string(subCode));
        setResult(kExitResult);
        requestChangeState();
        return;
    }
    const std::string userId = text(m_account->userId());
    const std::string sessionKey = text(m_account->sessionKey());
    const std::string token = text(m_account->morvaToken());
    // As the launch sign-in: who the user is for the reports, the secrets
    // in the context's credentials alone.
    cg::client::user_internal::UserInternalFactory::instance()->setUserInfo(
        "", text(m_account->openId()).c_str(), userId.c_str(), "", "", "", "", "", "", "", kUserType);
    // Without a context the credentials are skipped, yet the harness still hears of a success and
    // the state leaves with result 3.
    if (StateContext* context = getContext()) {
        context->credentials.sessionKey = sessionKey;
        context->credentials.morvaToken = token;
        context->credentials.userId = userId;
        context->credentials.deviceId = deviceId;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "CUIStateTestLogin::onSignInOutcome", "test sign-in done, user %s",
                 userId.c_str());
    m_agent->sendLoginResultParams(true, deviceId, userId, sessionKey, processId, "");
    setResult(kSignedInResult);
    requestChangeState();
}
