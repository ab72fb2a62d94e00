// The UI state machine with states that record what happens to them, on a
// real event loop (offscreen platform; the modal case runs a real QDialog).

#include "player/states/state_context.h"
#include "player/states/state_mgr.h"
#include "player/states/ui_state_exit.h"
#include "player/states/ui_state_factory.h"
#include "player/states/ui_state_manager.h"

#include "morvacommon/widgets/custom/event_manager.h"
#include "morvacommon/widgets/custom/qt_test_support.h"
#include "tests/support/log_capture.h"

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace CfVaultState;

// What the states did, in order: "ctor 1", "enter 1", "leave 1", "dtor 1".
struct Journal {
    // Entries stand in order of occurrence. "create N" carries the id asked of the factory, while
    // "ctor", "enter", "leave" and "dtor" carry the state's own id, so the two differ when state 0
    // is built under another id.
    std::vector<std::string> lines;
    void add(const std::string& what, int id) { lines.push_back(what + " " + std::to_string(id)); }
    // Compares whole lines and adds each match as 0 or 1, so "leave 1" does not count a "leave
    // 10".
    size_t count(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : lines) n += l == line;
        return n;
    }
};

// A state whose Enter runs a script the test gives per id.
class FakeState : public IState {
public:
    using Script = std::function<void(FakeState&)>;
    // The journal is held by reference and written to up to the destructor, so it must outlive the
    // state and whatever owns the state.
    FakeState(int id, StateContext* context, IStateMsgDispatcher* dispatcher, Journal& journal, Script script)
        : IState(id, context, dispatcher), m_journal(journal), m_script(std::move(script)) {
        m_journal.add("ctor", id);
    }
    ~FakeState() override { m_journal.add("dtor", id); }
    void Enter() override {
        IState::Enter();
        m_journal.add("enter", id);
        // A copy: the script may outlive this state (see the modal case).
        Script script = m_script;
        // Nothing may follow this call that reads a member: a script that runs a nested event loop
        // can return after the state has been deleted.
        if (script) script(*this);
    }
    void Leave() override { m_journal.add("leave", id); }
    Journal& journal() { return m_journal; }

private:
    Journal& m_journal;
    Script m_script;
};

// Makes fake states for the ids it has a script for (an empty script is a
// state that waits), the real Exit unless told not to, and nothing else.
// `firstAs` gives state 0 another id, so any state can be the first.
class FakeFactory : public IStateFactory {
public:
    FakeFactory(Journal& journal, std::map<int, FakeState::Script> scripts, int firstAs = Init,
                bool withExit = true)
        : m_journal(journal), m_scripts(std::move(scripts)), m_firstAs(firstAs), m_withExit(withExit) {}
    IState* createState(int stateId, StateContext* context, IStateMsgDispatcher* dispatcher) override {
        // Logged before the id is mapped and before anything can fail, so a request that ends in
        // null still leaves its line.
        m_journal.add("create", stateId);
        // With firstAs = Login a request for 0 builds a state with id 1, and the journal reads
        // "create 0", "ctor 1".
        const int id = stateId == Init ? m_firstAs : stateId;
        // The real Exit does not write to the journal, so its only trace there is "create 7".
        if (id == Exit && m_withExit) return CUIStateFactory().createState(Exit, context, dispatcher);
        auto script = m_scripts.find(id);
        // An id without a script stands for a state that cannot be made; the tests use this to
        // reach the machine's fallback to Exit.
        if (script == m_scripts.end()) return nullptr;
        return new FakeState(id, context, dispatcher, m_journal, script->second);
    }

private:
    Journal& m_journal;
    std::map<int, FakeState::Script> m_scripts;
    int m_firstAs;
    bool m_withExit;
};

// Builds a script that sets the result first and then asks for the change, `requests` times in a
// row. Under the manager each request is only queued, so the state still exists on every turn of
// the loop. Both numbers are captured by value because the script runs long after this call has
// returned.
FakeState::Script finishWith(int result, int requests = 1) {
    return [result, requests](FakeState& state) {
        state.setResult(result);
        for (int i = 0; i < requests; ++i) state.requestChangeState();
    };
}

// Turns the event loop until the condition holds; false after a generous
// safety bound (a hang, not a timing check).
bool turnUntil(const std::function<bool()>& condition) {
    // The condition is tested before each turn, so one that already holds returns true without
    // processing an event. A condition that collects data is therefore run many times and must
    // start afresh on each call.
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class UiStateMachine : public ::testing::Test {
protected:
    // The event loop and the dialog need an application object; a failed assertion here keeps the
    // test body from running.
    void SetUp() override { ASSERT_NE(cg::ui::custom::testing::offscreenApplication(), nullptr); }

    // A manager over a fake factory, started from inside the event loop
    // like the product; runs the loop until the run ends and returns its
    // exit code.
    int runToEnd(CUIStateManager& manager, const std::function<void()>& whileRunning = {}) {
        // The zero timer fires only once exec below is running. Starting earlier would be wrong
        // for a run that ends at once, since a quit requested before exec has no effect. Capturing
        // by reference is fine because exec returns within this function.
        QTimer::singleShot(0, [&] {
            manager.start();
            if (whileRunning) whileRunning();
        });
        // A watchdog against a hang; the run normally quits long before.
        QTimer watchdog;
        // Exit code 99 tells a hang from a normal end, which gives 0. The timer dies with this
        // function, so it cannot fire into a later run.
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(20000);
        return QCoreApplication::exec();
    }

    // Each test gets a new fixture and so an empty journal. As a fixture member it also outlives
    // the managers and machines that are local to the test bodies.
    Journal m_journal;
};

// Runs each row in a manager of its own, with the row's current state playing state 0. Two rows
// show the ways into the fallback: (Init, 5) has no transition, so Exit is asked for directly,
// while (Login, 1) leads to EnvCheck, for which there is no script, so the factory is asked for
// EnvCheck, returns null, and is then asked for Exit.
TEST_F(UiStateMachine, TheTableDecidesTheNextState) {
    struct Case {
        const char* what;
        int current;
        int result;
        int next;
        std::vector<int> created;  // factory calls after the first
    } cases[] = {
        {"Init, 0", Init, 0, Login, {Login}},
        {"Init, 8", Init, 8, Exit, {Exit}},
        {"Init, 5 has no row (was: stranded)", Init, 5, Exit, {Exit}},
        {"TestHall, 5", TestHall, 5, NetTest, {NetTest}},
        {"Login, 3 (a test run's sign-in)", Login, 3, TestHall, {TestHall}},
        {"Login, 1 without an EnvCheck state", Login, 1, Exit, {EnvCheck, Exit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A journal per case keeps the counts below from including lines of earlier cases.
        Journal journal;
        // Every state but the first waits.
        std::map<int, FakeState::Script> scripts{
            {c.current, finishWith(c.result)}, {Login, {}}, {NetTest, {}}, {TestHall, {}}};
        CUIStateManager manager([&] { return new FakeFactory(journal, scripts, c.current); });
        ASSERT_TRUE(manager.init());
        manager.start();
        // The destructor line shows that the first state was really replaced, not just asked to
        // finish.
        ASSERT_TRUE(turnUntil([&] { return journal.count("dtor " + std::to_string(c.current)) == 1; }));
        std::vector<int> created;
        ASSERT_TRUE(turnUntil([&] {
            // The condition runs once per turn, so the list is rebuilt from the whole journal each
            // time.
            created.clear();
            for (const auto& line : journal.lines)
                if (line.rfind("create ", 0) == 0) created.push_back(std::stoi(line.substr(7)));
            // The extra one is the "create 0" that start itself causes. For (Login, 1) the wait
            // ends at three entries: 0, EnvCheck, Exit.
            return created.size() == c.created.size() + 1;
        }));
        // Skips that first entry, which is 0 whatever state plays the first.
        EXPECT_EQ(std::vector<int>(created.begin() + 1, created.end()), c.created);
        if (c.next == Exit) {
            // Exit ends the run: the machine holds no state afterwards.
            ASSERT_TRUE(turnUntil([&] { return manager.machine()->getCurrentState() == nullptr; }));
        } else {
            ASSERT_NE(manager.machine()->getCurrentState(), nullptr);
            EXPECT_EQ(manager.machine()->getCurrentState()->id, c.next);
        }
        manager.uninit();
    }
}

// Both target states have scripts and could be built, so only the order of the rows decides which
// one is entered.
TEST_F(UiStateMachine, TheFirstOfTwoRowsForOnePairWins) {
    StateMgr machine;
    struct Dispatcher : IStateMsgDispatcher {
        void onStart() override {}
        void onStop() override {}
        void requestChangeState(IState*) override {}
    };
    // The machine is driven without a manager: the dispatcher ignores requests, and the test hands
    // the state to handleStateMsg itself, so the change is complete when that call returns.
    machine.setFactory(new FakeFactory(m_journal, {{Init, {}}, {Login, {}}, {EnvCheck, {}}}));
    machine.setDispatcher(new Dispatcher);
    machine.addTransition({Init, 3, EnvCheck});
    machine.addTransition({Init, 3, Login});
    ASSERT_TRUE(machine.start());
    IState* first = machine.getCurrentState();
    first->setResult(3);
    machine.handleStateMsg(first);
    ASSERT_NE(machine.getCurrentState(), nullptr);
    EXPECT_EQ(machine.getCurrentState()->id, EnvCheck);
}

// The exact journal shows that at most one state exists at a time: "dtor 0" comes before "create
// 1", and the second start writes "leave 1", "dtor 1" before its "create 0".
TEST_F(UiStateMachine, AChangeLeavesAndDeletesBeforeTheNextIsBuiltAndStartRestarts) {
    StateMgr machine;
    struct Dispatcher : IStateMsgDispatcher {
        void onStart() override {}
        void onStop() override {}
        void requestChangeState(IState*) override {}
    };
    machine.setFactory(new FakeFactory(m_journal, {{Init, {}}, {Login, {}}}));
    machine.setDispatcher(new Dispatcher);
    machine.addTransition({Init, 0, Login});
    ASSERT_TRUE(machine.start());
    IState* init = machine.getCurrentState();
    init->setResult(0);
    // Deletes the state, so `init` dangles from here on and must not be used again.
    machine.handleStateMsg(init);
    // (A stale request for the deleted state is the manager's to drop, by the
    // state's alive token: the next state may live at the same address.)
    ASSERT_NE(machine.getCurrentState(), nullptr);
    EXPECT_EQ(machine.getCurrentState()->id, Login);
    // start on a running machine ends the current state and begins at 0.
    ASSERT_TRUE(machine.start());
    EXPECT_EQ(machine.getCurrentState()->id, Init);
    EXPECT_EQ(m_journal.lines, (std::vector<std::string>{"create 0", "ctor 0", "enter 0", "leave 0", "dtor 0",
                                                         "create 1", "ctor 1", "enter 1", "leave 1", "dtor 1",
                                                         "create 0", "ctor 0", "enter 0"}));
}

// Init asks twice before the loop delivers anything, so two entries with the same alive token
// wait. The first replaces Init with Login, which expires the token; the second is then dropped
// and Login stays.
TEST_F(UiStateMachine, TwoRequestsInOneEnterMakeOneChangeAndEachChangeIsLogged) {
    test_support::LogCapture log;
    CUIStateManager manager([&] {
        return new FakeFactory(m_journal, {{Init, finishWith(0, 2)}, {Login, {}}});
    });
    ASSERT_TRUE(manager.init());
    manager.start();
    ASSERT_TRUE(turnUntil([&] { return m_journal.count("enter 1") == 1; }));
    // Let the second, stale request arrive too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_journal.count("create 1"), 1u);
    EXPECT_EQ(manager.machine()->getCurrentState()->id, Login);
    // The start is logged as a change too, with -1 for both the missing former state and its
    // result.
    EXPECT_TRUE(log.has("state change from -1 result -1 to 0 at ")) << log.dump();
    EXPECT_TRUE(log.has("state change from 0 result 0 to 1 at ")) << log.dump();
    // Two lines are the start and the one real change; a third would mean that the stale request
    // had been acted on.
    EXPECT_EQ(log.count("state change from"), 2u);
    manager.uninit();
}

// The event gives the current state result 8, and the row (Login, 8) leads to Exit. The event is
// sent after start has returned, since without a current state it would do nothing.
TEST_F(UiStateMachine, UiBackEndsTheRunThroughExitWithCodeZero) {
    CUIStateManager manager([&] { return new FakeFactory(m_journal, {{Login, {}}}, Login); });
    ASSERT_TRUE(manager.init());
    const int code =
        runToEnd(manager, [] { cg::ui::custom::EventManager::instance()->dispatch("ui_back", ""); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m_journal.lines,
              (std::vector<std::string>{"create 0", "ctor 1", "enter 1", "leave 1", "dtor 1", "create 7"}));
    EXPECT_EQ(manager.machine()->getCurrentState(), nullptr);
    manager.uninit();
}

// Unlike "ui_back" this event bypasses the transition table: the state is left once, and the
// factory is never asked for state 7.
TEST_F(UiStateMachine, AppUpdateLeavesOnceAndQuitsWithoutExit) {
    CUIStateManager manager([&] { return new FakeFactory(m_journal, {{Login, {}}}, Login); });
    ASSERT_TRUE(manager.init());
    const int code =
        runToEnd(manager, [] { cg::ui::custom::EventManager::instance()->dispatch("app_update", ""); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m_journal.count("leave 1"), 1u);
    EXPECT_EQ(m_journal.count("create 7"), 0u);
    manager.uninit();
}

// Init's result 5 has no row, so the machine falls back to Exit; the factory returns null for it,
// and the stranded handler asks for the leave that ends the loop. The single "create 7" shows that
// the fallback is tried once and not repeated.
TEST_F(UiStateMachine, WithoutAnExitStateTheRunStillEnds) {
    CUIStateManager manager([&] {
        return new FakeFactory(m_journal, {{Init, finishWith(5)}}, Init, /*withExit=*/false);
    });
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(runToEnd(manager), 0);
    EXPECT_EQ(m_journal.lines,
              (std::vector<std::string>{"create 0", "ctor 0", "enter 0", "leave 0", "dtor 0", "create 7"}));
    manager.uninit();
}

TEST_F(UiStateMachine, AfterUninitAUiBackReachesNothing) {
    {
        CUIStateManager manager([&] { return new FakeFactory(m_journal, {{Init, {}}}); });
        ASSERT_TRUE(manager.init());
        manager.start();
        manager.uninit();
    }
    // Taken after the manager is destroyed, so lines written during its teardown are not mistaken
    // for an effect of the events.
    const size_t before = m_journal.lines.size();
    // The manager is gone: a binding left behind would be a use after free.
    cg::ui::custom::EventManager::instance()->dispatch("ui_back", "");
    cg::ui::custom::EventManager::instance()->dispatch("app_exit", "");
    // Gives a wrongly queued request the chance to be delivered before the journal is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(m_journal.lines.size(), before);
}

// The dialog's nested loop delivers the queued request while the state's Enter is still on the
// stack, so the state is deleted under its own running script. The script must notice this through
// the token alone.
TEST_F(UiStateMachine, UiBackInAModalLoopInsideEnterEndsAtExitWithoutTouchingTheFreedState) {
    bool returnedAfterDeletion = false;
    auto modal = [&](FakeState& state) {
        // Taken before the dialog opens, because afterwards `state` may be a dangling reference
        // that cannot even be asked for its token.
        std::weak_ptr<void> alive = state.aliveToken();
        QDialog dialog;
        QTimer::singleShot(0, [] { cg::ui::custom::EventManager::instance()->dispatch("ui_back", ""); });
        dialog.exec();
        // This branch uses only the test's own variables. The "after modal" line below would show
        // up in the journal comparison if the state had survived.
        if (alive.expired()) {
            returnedAfterDeletion = true;
            return;
        }
        state.journal().add("after modal", state.id);
    };
    CUIStateManager manager([&] { return new FakeFactory(m_journal, {{Login, modal}}, Login); });
    ASSERT_TRUE(manager.init());
    EXPECT_EQ(runToEnd(manager), 0);
    EXPECT_TRUE(returnedAfterDeletion);
    EXPECT_EQ(m_journal.lines,
              (std::vector<std::string>{"create 0", "ctor 1", "enter 1", "leave 1", "dtor 1", "create 7"}));
    manager.uninit();
}

// The outputs start with values that were never set as a game, so the checks after a false return
// prove that they were written. An empty name or an empty id alone is enough for false, while the
// type plays no part: 4 and 0 fail, 2 succeeds.
TEST_F(UiStateMachine, ContextGetGameNeedsIdAndNameAndFillsTheOutsAlways) {
    StateContext context(nullptr);
    QString id = "x", name = "x";
    int type = -1;
    context.setGame("500001", "", 4);
    EXPECT_FALSE(context.getGame(id, name, type));
    EXPECT_EQ(id, "500001");
    EXPECT_EQ(name, "");
    EXPECT_EQ(type, 4);
    context.setGame("", "Game", 0);
    EXPECT_FALSE(context.getGame(id, name, type));
    EXPECT_EQ(name, "Game");
    context.setGame("500001", "Game", 2);
    EXPECT_TRUE(context.getGame(id, name, type));
}

// Both queued requests reach the machine and each calls onStop, but only the first finds a state
// to leave and delete.
TEST_F(UiStateMachine, RequestingLeaveTwiceStopsTheMachineOnce) {
    StateMgr machine;
    struct Dispatcher : IStateMsgDispatcher {
        int stops = 0;
        void onStart() override {}
        void onStop() override { ++stops; }
        void requestChangeState(IState*) override {}
    };
    // The machine owns the dispatcher; this pointer only reads the counter and is valid as long as
    // the machine is.
    auto* dispatcher = new Dispatcher;
    machine.setFactory(new FakeFactory(m_journal, {{Init, {}}}));
    machine.setDispatcher(dispatcher);
    StateContext context(&machine);
    machine.setContext(&context);
    ASSERT_TRUE(machine.start());
    // A baseline, so that stops counted up to the end of start do not matter.
    const int stopsBefore = dispatcher->stops;
    emit context.toRequestLeave();
    emit context.toRequestLeave();
    EXPECT_EQ(m_journal.count("leave 0"), 0u);  // queued, not yet delivered
    // Waiting for both stops makes sure the second request has been handled before "leave 0" is
    // counted.
    ASSERT_TRUE(turnUntil([&] { return dispatcher->stops == stopsBefore + 2; }));
    EXPECT_EQ(m_journal.count("leave 0"), 1u);
    EXPECT_EQ(m_journal.count("dtor 0"), 1u);
    EXPECT_EQ(machine.getCurrentState(), nullptr);
}

}  // namespace
