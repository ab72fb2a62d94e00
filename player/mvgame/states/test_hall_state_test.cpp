// The test hall: the region fetch it starts (against the fake region-list
// service), the start request's effect on the context, and where its
// result leads in the player's machine.

#include "player/mvgame/states/ui_state_test_hall.h"
#include "player/mvgame/states/mvgame_state_factory.h"
#include "player/states/state_context.h"
#include "player/states/ui_state_manager.h"
#include "player/states/ui_state_test_support.h"

#include "morvacommon/regionlist/region_list.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "tests/peers/regionlist/fake_region_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace CfVaultState;
using regionlist_peer::Answer;
using regionlist_peer::FakeRegionList;

constexpr int kWaitMs = 60000;

// Keeps the requesting states in order and acts on none of them, so a test can count requests and
// see who made them. The pointers are not owned.
struct RecordingDispatcher : IStateMsgDispatcher {
    void onStart() override {}
    void onStop() override {}
    void requestChangeState(IState* state) override { requests.push_back(state); }
    std::vector<IState*> requests;
};

// Gives each test a started fake service, a region list that reads from it, and an empty context.
// Each test gets a new fixture object, so no regions or requests carry over.
class TestHallState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(cg::ui::custom::testing::offscreenApplication(), nullptr);
        ASSERT_TRUE(fake.start());
        fake.script({Answer::zones({{"East", "e1", "10.0.0.5:20008"}})});
    }
    void TearDown() override {
        // The refresh is stopped while the fake still runs, so that no pull is left talking to a
        // stopped service.
        regions.stopRefresh();
        fake.stop();
    }

    // The baseUrl callback holds the fixture's this pointer, so a list built from these sources
    // must not outlive the fixture.
    RegionList::Sources sources() {
        RegionList::Sources s;
        // Read at the pull: the fake starts after the list is built.
        s.baseUrl = [this] { return fake.baseUrl(); };
        s.clientVersion = [] { return std::string("0.11.0.5238"); };
        s.pullGlobalCloudConfig = [] { return true; };
        return s;
    }

    // Declared before regions: members are destroyed in reverse order, so the list goes before the
    // fake its callback reads.
    FakeRegionList fake;
    RegionList regions{sources(), RegionList::Pacing()};
    StateContext context{nullptr};
    RecordingDispatcher dispatcher;
};

TEST_F(TestHallState, TheFactoryMakesTheTestHallForState3) {
    MvgameStateFactory factory;
    std::unique_ptr<IState> state(factory.createState(TestHall, &context, &dispatcher));
    ASSERT_NE(state, nullptr);
    EXPECT_NE(dynamic_cast<CUIStateTestHall*>(state.get()), nullptr);
    EXPECT_EQ(state->id, TestHall);
}

// Tells the two cases apart by their effects: the empty list causes a hit on the fake, while the
// filled one leaves firstPullEnded() false after a stop.
TEST_F(TestHallState, AnEmptyListStartsARefreshAndAFilledOneDoesNot) {
    CUIStateTestHall hall(TestHall, &context, &dispatcher, &regions);
    // Plants a value other than -1, so that the check after Enter proves that Enter resets the
    // result.
    hall.setResult(9);
    hall.Enter();
    EXPECT_EQ(hall.result, -1);
    ASSERT_TRUE(fake.waitForHits(1, kWaitMs));

    // A list that already holds regions: no pull is started, so stopping
    // finds no thread whose end would mark the first pull as ended.
    RegionList filled(sources(), RegionList::Pacing());
    ASSERT_TRUE(
        filled.parseRegionJson(R"({"code":0,"msg":"","zones":[{"name":"W","zoneId":"w1","proxy":"w:1"}]})"));
    CUIStateTestHall second(TestHall, &context, &dispatcher, &filled);
    second.Enter();
    filled.stopRefresh();
    EXPECT_FALSE(filled.firstPullEnded());
    EXPECT_EQ(filled.getRegionList().size(), 1u);
}

// One row: the context before the request, the request itself, and the context expected
// afterwards.
struct StartCase {
    const char* name;
    const char* id;  // the context's game before the request
    const char* gameName;
    int type;
    const char* cmdBefore;
    const char* requestId;
    const char* requestCmd;
    const char* wantId;
    const char* wantName;
    int wantType;
    const char* wantCmd;
};

// The game is taken or kept as a whole: if the id or the name is empty, the id, name and type are
// all replaced. The command line is judged separately and changes only when the request brings
// one. In "id only", the game "x" of type 4 becomes "g1" with the fixed name and type 0, while the
// empty request command leaves "old" in place.
TEST_F(TestHallState, AStartRequestFillsTheGameOnlyWhenTheContextLacksOne) {
    const StartCase cases[] = {
        {"no game", "", "", 4, "old", "g1", "--fast", "g1", "内部测试游戏", 0, "--fast"},
        {"id only", "x", "", 4, "old", "g1", "", "g1", "内部测试游戏", 0, "old"},
        {"name only", "", "N", 4, "", "g1", "--c", "g1", "内部测试游戏", 0, "--c"},
        {"both set", "x", "N", 4, "old", "g1", "--c", "x", "N", 4, "--c"},
        {"both set, no command", "x", "N", 4, "old", "g1", "", "x", "N", 4, "old"},
    };
    for (const StartCase& c : cases) {
        // A context and a recorder for each case, since the outcome depends on what the context
        // held before.
        StateContext ctx(nullptr);
        ctx.setGame(QString::fromUtf8(c.id), QString::fromUtf8(c.gameName), c.type);
        ctx.setCommandLine(QString::fromUtf8(c.cmdBefore));
        RecordingDispatcher recorder;
        CUIStateTestHall hall(TestHall, &ctx, &recorder, &regions);
        // The hall must be entered first, as it ignores a request that comes before Enter.
        hall.Enter();
        hall.onRequestAutoTestStartGame(QString::fromUtf8(c.requestId), QString::fromUtf8(c.requestCmd));
        QString id, name, cmd;
        // Starts at a type that no case expects, so a getGame that left it unwritten would fail
        // the check.
        int type = -1;
        ctx.getGame(id, name, type);
        ctx.getCommandLine(cmd);
        EXPECT_EQ(id.toStdString(), c.wantId) << c.name;
        EXPECT_EQ(name.toStdString(), c.wantName) << c.name;
        EXPECT_EQ(type, c.wantType) << c.name;
        EXPECT_EQ(cmd.toStdString(), c.wantCmd) << c.name;
        EXPECT_EQ(hall.result, 5) << c.name;
        // This has to stop the test on failure, because the next check indexes the first request.
        ASSERT_EQ(recorder.requests.size(), 1u) << c.name;
        EXPECT_EQ(recorder.requests[0], &hall) << c.name;
    }
}

// The factory connects the agent's signal when it creates the hall, so a request can come in
// before the machine enters the state. It must then leave the context, the result and the
// dispatcher untouched.
TEST_F(TestHallState, ARequestBeforeEnterDoesNothing) {
    CUIStateTestHall hall(TestHall, &context, &dispatcher, &regions);
    hall.onRequestAutoTestStartGame(QStringLiteral("g1"), QStringLiteral("--c"));
    EXPECT_TRUE(context.gameId.isEmpty());
    EXPECT_TRUE(context.commandLine.isEmpty());
    EXPECT_EQ(hall.result, -1);
    EXPECT_TRUE(dispatcher.requests.empty());
}

// The run starts at the test hall; the network test is recorded, not made,
// so the machine goes on to Exit and the run ends.
class HallFirst : public MvgameStateFactory {
public:
    // The list is borrowed and has to outlive the states made with it.
    explicit HallFirst(RegionList* regions) : m_regions(regions) {}
    IState* createState(int stateId, StateContext* context, IStateMsgDispatcher* dispatcher) override {
        // Recorded before the id is looked at, so an id answered with null is listed too.
        created.push_back(stateId);
        if (stateId == Init) {
            // The machine asks for Init, but the object carries the id TestHall, so its result is
            // routed as the hall's.
            hall = new (std::nothrow) CUIStateTestHall(TestHall, context, dispatcher, m_regions);
            // Queued, as the test agent's request reaches the slot: it
            // arrives once the hall has been entered.
            QMetaObject::invokeMethod(hall, "onRequestAutoTestStartGame", Qt::QueuedConnection,
                                      Q_ARG(QString, QStringLiteral("g7")),
                                      Q_ARG(QString, QStringLiteral("--c")));
            return hall;
        }
        if (stateId == NetTest) return nullptr;
        return MvgameStateFactory::createState(stateId, context, dispatcher);
    }
    std::vector<int> created;
    CUIStateTestHall* hall = nullptr;

private:
    RegionList* m_regions;
};

// Runs the real manager from the hall to the end. The request sets result 5, the manager asks for
// NetTest, gets null, and then asks for Exit.
TEST_F(TestHallState, Result5LeadsToTheNetworkTest) {
    HallFirst* factory = nullptr;
    // The pointer is set inside the callback, so it stays null if the manager never asks for a
    // factory, which the later assertion catches.
    CUIStateManager manager([&] { return factory = new HallFirst(&regions); });
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(state_test::runToEnd(manager), 0);
    ASSERT_NE(factory, nullptr);
    // TestHall is missing from this list because the hall was handed out under Init.
    EXPECT_EQ(factory->created, (std::vector<int>{Init, NetTest, Exit}));
    // The context belongs to the manager's run, so it is read before uninit.
    EXPECT_EQ(manager.context()->gameId.toStdString(), "g7");
    EXPECT_EQ(manager.context()->commandLine.toStdString(), "--c");
    manager.uninit();
}

}  // namespace
