// A run driven by the test agent, as far as the states take part: the test
// sign-in against a harness, and the start request reaching the test hall
// the factory made.

#include "player/mvgame/states/mvgame_state_factory.h"
#include "player/mvgame/states/ui_state_test_hall.h"
#include "player/mvgame/states/ui_state_test_login.h"
#include "player/states/state_context.h"

#include "morvacommon/autotest/gamelinktest.pb.h"
#include "morvacommon/autotest/test_auto.h"
#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "outside/configvault/storage.h"
#include "platform/testing/temp_tree.h"
#include "signkit/user_event_codes.h"
#include "tests/peers/test_harness/test_harness.h"
#include "tests/support/log_capture.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace CfVaultState;
namespace pb = cg::client::test;
namespace user = cg::client::user;

// The limit for one wait, not for a whole test: each pumpUntil call starts its own deadline.
constexpr int kWaitMs = 20000;

// Runs the Qt event loop on the calling thread until the condition holds, since queued slots are
// not delivered while a test merely blocks. The condition is tested first, so one that already
// holds returns true without handling any event. After the limit it returns false, which callers
// turn into a failed assertion.
bool pumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Notes who asked for a change and lets nothing follow from it, so a state stays alive and
// readable after its request.
struct RecordingDispatcher : IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    void requestChangeState(IState* state) override { requests.push_back(state); }
    std::vector<IState*> requests;
};

// The test account as the state sees it: the host's callback is kept, and
// the test raises the account's outcome on a thread of its own.
class FakeAccount : public user::IUser {
public:
    bool reserved1() override { return false; }
    // Reports only that the attempt began; the outcome comes later through raise().
    bool login(const char*) override { return true; }
    bool reserved2(int, int) override { return false; }
    bool reserved3() override { return false; }
    void logout() override {}
    void cancel() override {}
    int accountType() override { return user::USER_ACCOUNT_TEST; }
    const char* reservedString1() override { return ""; }
    // This text and the token are distinctive, so the sign-in test can search the captured log for
    // them.
    const char* sessionKey() override { return "SESSION-KEY-1"; }
    const char* morvaToken() override { return "TOKEN-1"; }
    const char* openId() override { return "open-1"; }
    const char* userId() override { return "user-1"; }
    const char* reservedString2() override { return ""; }
    const char* gender() override { return ""; }
    const char* headUrl() override { return ""; }
    const char* nickname() override { return ""; }
    void setApiBase(const char*) override {}
    void setCallback(user::IUserCallback* c) override { callback = c; }
    void setAppName(const char*) override {}

    // Needs a callback to be set. The join means that onUserEvent has returned by the time raise()
    // does, and that the code captured by reference to this object is finished.
    void raise(int code) {
        std::thread([this, code] {
            callback->onUserEvent(user::kUserEventCodeLogin, code, 0, nullptr, 0);
        }).join();
    }
    user::IUserCallback* callback = nullptr;
};

class TestRunStates : public ::testing::Test {
protected:
    // The order matters: the harness is started before its uri is written to the configuration,
    // and the configuration is loaded before the agent starts.
    void SetUp() override {
        ASSERT_NE(cg::ui::custom::testing::offscreenApplication(), nullptr);
        ASSERT_TRUE(harness.start());
        tree.write("configvault.ini", "[test]\nuri = " + harness.uri() + "\n");
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(tree.path("configvault.ini").c_str()));
        TestAuto::Options options;
        // The process id keeps the window titles of test processes running side by side apart.
        options.eventWindowTitle = "test-run-states-" + std::to_string(getpid());
        agent = std::make_unique<TestAuto>(options);
        // Connected before start(), so the signal cannot be missed.
        QObject::connect(agent.get(), &TestAuto::toConnected, [this] { ++connected; });
        // An array, because argv needs writable char pointers, which a string literal does not
        // give.
        static char name[] = "test_run_states_test";
        char* argv[] = {name, nullptr};
        ASSERT_TRUE(agent->start(1, argv));
        // The agent's signal needs the event loop, so it is pumped for; the harness then confirms
        // the connection from its own side.
        ASSERT_TRUE(pumpUntil([&] { return connected > 0; }));
        ASSERT_TRUE(harness.waitForConnection(kWaitMs));
    }

    // Members are destroyed in reverse order, so the agent goes before the harness it is connected
    // to and before the configuration directory.
    morva::platform::testing::TempTree tree;
    test_harness::TestHarness harness;
    std::unique_ptr<TestAuto> agent;
    int connected = 0;
    StateContext context{nullptr};
    RecordingDispatcher dispatcher;
    FakeAccount account;
};

// Each case walks one sign-in: Enter asks the harness for parameters, the account raises its
// outcome, the state requests a change, and the harness receives the reply.
TEST_F(TestRunStates, SignInAsksTheHarnessAndReportsTheOutcome) {
    // Created before the first case, so it covers the logging of both sign-ins.
    test_support::LogCapture log;
    struct Case {
        int code;
        int result;
        bool success;
        const char* userId;
    };
    const Case cases[] = {
        {user::kCodeLoginOk, CUIStateTestLogin::kSignedInResult, true, "user-1"},
        {user::kSessionRefused, CUIStateTestLogin::kExitResult, false, ""},
    };
    // The harness keeps its frames across cases, so the wait is for a running total: one parameter
    // request in the first case, two in the second.
    size_t asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Without this, the first case's request would end the second case's wait at once.
        dispatcher.requests.clear();
        CUIStateTestLogin state(Login, &context, &dispatcher, agent.get(), &account);
        state.Enter();
        ++asked;
        ASSERT_TRUE(pumpUntil([&] {
            size_t n = 0;
            for (uint16_t t : harness.receivedTypes()) n += t == pb::MT_LOGIN_GET_PARAMS;
            return n == asked;
        }));
        // The state registers itself as the callback during sign-in. This is asserted because
        // raise() calls through the pointer.
        ASSERT_EQ(account.callback, &state);
        account.raise(c.code);
        ASSERT_TRUE(pumpUntil([&] { return !dispatcher.requests.empty(); }));
        EXPECT_EQ(state.result, c.result);
        // Looking at the last frame is enough: the second case's parameter request has already
        // followed the first case's reply, so an old reply cannot match.
        ASSERT_TRUE(pumpUntil([&] {
            const auto frames = harness.received();
            return !frames.empty() && frames.back().type == pb::MT_LOGIN_RESULT_PARAMS;
        }));
        pb::LoginResultParams reply;
        ASSERT_TRUE(reply.ParseFromString(harness.received().back().payload));
        EXPECT_EQ(reply.success(), c.success);
        EXPECT_EQ(reply.userid(), c.userId);
        EXPECT_FALSE(reply.process().empty());
        state.Leave();
    }
    EXPECT_EQ(context.credentials.morvaToken, "TOKEN-1");
    EXPECT_EQ(context.credentials.sessionKey, "SESSION-KEY-1");
    // The secrets must reach the context's credentials but never the log.
    EXPECT_EQ(log.count("SESSION-KEY-1"), 0u);
    EXPECT_EQ(log.count("TOKEN-1"), 0u);
}

// The fixture's running agent is what makes the factory choose the test login and connect the
// hall.
TEST_F(TestRunStates, FactoryWiresTheAgentIntoLoginAndTestHall) {
    MvgameStateFactory factory;
    std::unique_ptr<IState> login(factory.createState(Login, &context, &dispatcher));
    EXPECT_NE(dynamic_cast<CUIStateTestLogin*>(login.get()), nullptr);
    // The login is only checked for its type, and is deleted without being entered.
    login.reset();

    std::unique_ptr<IState> hall(factory.createState(TestHall, &context, &dispatcher));
    ASSERT_NE(dynamic_cast<CUIStateTestHall*>(hall.get()), nullptr);
    hall->Enter();
    // The begin message is sent only after the harness has seen the hall's request for game
    // parameters.
    ASSERT_TRUE(harness.waitForFrame(pb::MT_GAME_GET_PARAMS, kWaitMs));
    pb::GameBegin begin;
    begin.set_id("g42");
    begin.set_cmd("run.exe");
    harness.send(pb::MT_GAME_BEGIN, begin.SerializeAsString());
    // Pumping lets the agent turn the harness's message into its signal, which reaches the hall
    // through the factory's connection.
    ASSERT_TRUE(pumpUntil([&] { return !dispatcher.requests.empty(); }));
    EXPECT_EQ(hall->result, CUIStateTestHall::kStartResult);
    EXPECT_EQ(context.gameId.toStdString(), "g42");
    EXPECT_EQ(context.commandLine.toStdString(), "run.exe");
    // The factory passes the hall no region list, so the shared one is stopped here, before later
    // tests or the end of the process.
    Singleton<RegionList>::instance()->stopRefresh();
}

}  // namespace
