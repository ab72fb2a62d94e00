#include "outside/corekit/simple_state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An owner with the login's five sub-states and six rows; each action
// records itself, and the tests deliver the events the actions would emit.
class LoginLike : public corekit::SimpleStateMachine<LoginLike> {
public:
    enum { kInit = 0, kExit = 1, kVerify = 2, kSuccess = 3, kFailed = 4 };
    enum { kStart = 0, kAccepted = 1, kRefused = 2, kPageDone = 3, kExitEvent = -1 };

    LoginLike() : SimpleStateMachine<LoginLike>(this) {
        AddState(kInit, &LoginLike::initEnter, nullptr);
        AddState(kExit, &LoginLike::exitEnter, &LoginLike::exitLeave);
        AddState(kVerify, &LoginLike::verifyEnter, nullptr);
        AddState(kSuccess, &LoginLike::successEnter, nullptr);
        AddState(kFailed, &LoginLike::failedEnter, nullptr);
        AddTransition(kInit, kStart, kVerify);
        AddTransition(kInit, kPageDone, kExit);
        AddTransition(kVerify, kAccepted, kSuccess);
        AddTransition(kVerify, kRefused, kFailed);
        AddTransition(kSuccess, kPageDone, kExit);
        AddTransition(kFailed, kPageDone, kExit);
    }

    std::vector<std::string> calls;
    // Seen by an enter action: `current` moves only after it ran.
    std::vector<int> currentDuringEnter;
    // An event the Verify sub-state delivers from inside its own action, as
    // a nested modal loop would.
    int nestedEventInVerify = -2;

private:
    void initEnter() { record("init.enter"); }
    void exitEnter() { record("exit.enter"); }
    void exitLeave() { record("exit.leave"); }
    void verifyEnter() {
        record("verify.enter");
        if (nestedEventInVerify != -2) HandleEvent(nestedEventInVerify);
    }
    void successEnter() { record("success.enter"); }
    void failedEnter() { record("failed.enter"); }
    void record(const char* what) {
        calls.push_back(what);
        currentDuringEnter.push_back(CurrentState());
    }
};

TEST(CorekitSimpleStateMachine, LoginRowsTakeTheSuccessRoadToExit) {
    LoginLike login;
    login.Start();
    login.HandleEvent(LoginLike::kStart);
    login.HandleEvent(LoginLike::kAccepted);
    login.HandleEvent(LoginLike::kPageDone);
    EXPECT_EQ(login.CurrentState(), LoginLike::kExit);
    // The Exit sub-state's -1 matches no row: only its exit action runs.
    login.HandleEvent(LoginLike::kExitEvent);
    EXPECT_EQ(login.calls, (std::vector<std::string>{"init.enter", "verify.enter", "success.enter",
                                                     "exit.enter", "exit.leave"}));
    EXPECT_EQ(login.currentDuringEnter, (std::vector<int>{0, 0, 2, 3, 1}));
    EXPECT_EQ(login.CurrentState(), LoginLike::kExit);
    EXPECT_EQ(login.PendingEvent(), LoginLike::kPageDone);  // never reset
}

TEST(CorekitSimpleStateMachine, EventsWithoutARowKeepThePendingOneAndMoveNothing) {
    struct Case {
        const char* what;
        std::vector<int> events;
        int current;
        std::vector<std::string> calls;
    } cases[] = {
        {"refused hand-off",
         {0, 2, 3},
         LoginLike::kExit,
         {"init.enter", "verify.enter", "failed.enter", "exit.enter"}},
        // 7 has no row: pending stays 0, and (Verify, 0) has no row either.
        {"unknown event", {0, 7}, LoginLike::kVerify, {"init.enter", "verify.enter"}},
        // A second start event: pending 0 again, and Verify has no row for it.
        {"repeated start", {0, 0}, LoginLike::kVerify, {"init.enter", "verify.enter"}},
        // Before any accepted event pending is -1: nothing moves.
        {"no event yet", {-1}, LoginLike::kInit, {"init.enter"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginLike login;
        login.Start();
        for (int e : c.events) login.HandleEvent(e);
        EXPECT_EQ(login.CurrentState(), c.current);
        EXPECT_EQ(login.calls, c.calls);
    }
}

TEST(CorekitSimpleStateMachine, AnActionMayDeliverAnEventOnTheSameThreadWithoutDeadlock) {
    LoginLike login;
    // While Verify's enter action runs, `current` is still Init, so the
    // nested event is looked up from Init: (Init, page finished) -> Exit.
    login.nestedEventInVerify = LoginLike::kPageDone;
    login.Start();
    login.HandleEvent(LoginLike::kStart);
    EXPECT_EQ(login.calls, (std::vector<std::string>{"init.enter", "verify.enter", "exit.enter"}));
    // The outer step sets `current` last, after the nested step moved it.
    EXPECT_EQ(login.CurrentState(), LoginLike::kVerify);
}

TEST(CorekitSimpleStateMachine, WithoutAnOwnerNoActionRuns) {
    struct Ownerless : corekit::SimpleStateMachine<Ownerless> {
        int runs = 0;
        void act() { ++runs; }
    } machine;
    machine.AddState(0, &Ownerless::act, &Ownerless::act);
    machine.AddState(1, &Ownerless::act, nullptr);
    machine.AddTransition(0, 5, 1);
    machine.Start();
    EXPECT_TRUE(machine.PostEvent(5));
    EXPECT_FALSE(machine.Step());
    EXPECT_EQ(machine.runs, 0);
    EXPECT_EQ(machine.CurrentState(), 0);
}

}  // namespace
