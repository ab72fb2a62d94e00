#include "brisel-sdk/base/message_loop/message_pump_default.h"

#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/base/message_loop/time_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace Lite {
namespace {

// A delegate whose three operations are scripted by the test and counted.
struct ScriptedDelegate : MessagePump::Delegate {
    std::function<bool(int call)> work = [](int) { return false; };
    std::function<bool(int call, int64_t* next)> delayed = [](int, int64_t*) { return false; };
    std::function<bool(int call)> idle = [](int) { return false; };
    std::atomic<int> workCalls{0}, delayedCalls{0}, idleCalls{0};

    bool DoWork() override { return work(++workCalls); }
    bool DoDelayedWork(int64_t* next) override { return delayed(++delayedCalls, next); }
    bool DoIdleWork() override { return idle(++idleCalls); }
};

using PumpFactory = std::function<std::unique_ptr<MessagePump>()>;
struct PumpKind {
    const char* name;
    PumpFactory make;
};
const PumpKind kPumps[] = {
    {"default", [] { return std::unique_ptr<MessagePump>(new MessagePumpDefault); }},
    {"libevent", [] { return std::unique_ptr<MessagePump>(new MessagePumpLibevent); }},
};

TEST(MessagePumpTest, QuitFromATaskReturnsBeforeTheNextDoWork) {
    for (const PumpKind& kind : kPumps) {
        SCOPED_TRACE(kind.name);
        auto pump = kind.make();
        ScriptedDelegate d;
        // More work is always pending, yet the quit wins.
        d.work = [&](int call) {
            if (call == 3) pump->Quit();
            return true;
        };
        pump->Run(&d);
        EXPECT_EQ(d.workCalls.load(), 3);
        EXPECT_EQ(d.delayedCalls.load(), 2);

        // The pump can run again after it returned.
        d.workCalls = 0;
        pump->Run(&d);
        EXPECT_EQ(d.workCalls.load(), 3);
    }
}

TEST(MessagePumpTest, DelayedWorkTimeInThePastGoesStraightBackToWork) {
    for (const PumpKind& kind : kPumps) {
        SCOPED_TRACE(kind.name);
        auto pump = kind.make();
        ScriptedDelegate d;
        d.delayed = [](int call, int64_t* next) {
            if (call == 1) *next = nowMicros() - 1000;  // due a millisecond ago
            return false;
        };
        // With the time cleared and nothing else scheduled the pump would
        // block for good, so the second DoWork must come without a wake-up.
        d.work = [&](int call) {
            if (call == 2) pump->Quit();
            return false;
        };
        pump->Run(&d);
        EXPECT_EQ(d.workCalls.load(), 2);
        EXPECT_EQ(d.idleCalls.load(), 1);
    }
}

TEST(MessagePumpTest, ScheduleWorkFromAnotherThreadWakesABlockedPump) {
    for (const PumpKind& kind : kPumps) {
        SCOPED_TRACE(kind.name);
        auto pump = kind.make();
        ScriptedDelegate d;
        std::atomic<bool> go{false};
        d.work = [&](int) {
            if (go.load()) pump->Quit();
            return false;
        };
        std::thread waker([&] {
            // Wait until the pump has gone idle once (and is about to block).
            while (d.idleCalls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            go = true;
            pump->ScheduleWork();
        });
        pump->Run(&d);  // hangs, and the test times out, if the wake-up is lost
        waker.join();
        EXPECT_TRUE(go.load());
        // One pass before blocking, one after the wake-up (the libevent pump
        // may see the wake-up a pass earlier, never later).
        EXPECT_GE(d.workCalls.load(), 2);
    }
}

TEST(MessagePumpTest, ScheduleWorkBeforeATimedWaitEndsItAtOnce) {
    for (const PumpKind& kind : kPumps) {
        SCOPED_TRACE(kind.name);
        auto pump = kind.make();
        ScriptedDelegate d;
        // A delayed task 30 s away; a wake-up already signalled must not let
        // the pump sleep that long.
        d.delayed = [](int, int64_t* next) {
            *next = nowMicros() + 30LL * 1000 * 1000;
            return false;
        };
        d.idle = [&](int call) {
            if (call == 1) pump->ScheduleWork();
            return false;
        };
        d.work = [&](int call) {
            if (call == 2) pump->Quit();
            return false;
        };
        const auto start = std::chrono::steady_clock::now();
        pump->Run(&d);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(d.workCalls.load(), 2);
    }
}

}  // namespace
}  // namespace Lite
