/*
 * Exercises the thread and sequence checkers, first by calling them directly and then through the
 * check macros. Short-lived threads, each joined before its result is read, play the other caller.
 * The macro tests use small owner types, each holding one checker and one method that states a
 * rule. Broken rules are run as death tests and kept rules in the ordinary process.
 */
#include "platform/threads/run_on.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace morva::platform {
namespace {

// Asking can itself bind: an unbound checker is left bound to the short-lived thread, and the
// caller is refused from then on.
bool askFromAnotherThread(ThreadChecker& checker) {
    bool result = false;
    std::thread([&] { result = checker.runsOnBoundThread(); }).join();
    return result;
}

TEST(ThreadChecker, BoundToTheConstructingThreadUntilDetached) {
    ThreadChecker checker;
    EXPECT_TRUE(checker.runsOnBoundThread());
    EXPECT_FALSE(askFromAnotherThread(checker));
    EXPECT_TRUE(checker.runsOnBoundThread()) << "a refused thread does not take the binding";

    checker.detach();
    EXPECT_TRUE(askFromAnotherThread(checker)) << "the first thread after detach binds";
    EXPECT_FALSE(checker.runsOnBoundThread());
}

TEST(ThreadChecker, BindOnFirstUseTakesTheFirstThreadThatAsks) {
    ThreadChecker checker{ThreadChecker::kBindOnFirstUse};
    EXPECT_TRUE(askFromAnotherThread(checker));
    EXPECT_FALSE(checker.runsOnBoundThread());
}

TEST(ThreadChecker, AskingWhetherBoundNeverBinds) {
    // The checker has to start unbound, because only then could a question that binds by mistake
    // be noticed.
    ThreadChecker checker{ThreadChecker::kBindOnFirstUse};
    EXPECT_FALSE(checker.boundToCurrentThread());
    EXPECT_TRUE(askFromAnotherThread(checker)) << "the question left the checker bound to the asker";
    EXPECT_FALSE(checker.boundToCurrentThread());

    ThreadChecker here;
    EXPECT_TRUE(here.boundToCurrentThread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = here.boundToCurrentThread(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(SequenceChecker, OneHolderAtATimeAndFreeAgainAfterTheScope) {
    SequenceChecker checker;
    {
        SequenceChecker::Scope first(checker);
        EXPECT_TRUE(first.entered());
        // This scope is refused, so its destructor must leave the claim with the first one.
        SequenceChecker::Scope nested(checker);
        EXPECT_FALSE(nested.entered()) << "a second caller while the first holds it";
        bool fromOther = true;
        // The temporary scope ends inside the worker, while the first scope still holds the
        // checker.
        std::thread([&] { fromOther = SequenceChecker::Scope(checker).entered(); }).join();
        EXPECT_FALSE(fromOther);
    }
    bool later = false;
    std::thread([&] { later = SequenceChecker::Scope(checker).entered(); }).join();
    EXPECT_TRUE(later)
        << "a refused scope must not release the holder's claim, and the holder's end frees it";
}

#if MORVA_DCHECK_IS_ON
// These types and their tests exist only with the checks compiled in; otherwise the macros
// evaluate nothing and no rule could stop the process.
struct OwnedByMain {
    ThreadChecker m_mainThread;
    void touch() { MORVA_DCHECK_RUN_ON(m_mainThread); }
};

// Starts unbound, so stop() passes on any thread until a worker has claimed the checker.
struct JoinsItsWorker {
    ThreadChecker m_workerThread{ThreadChecker::kBindOnFirstUse};
    void stop() { MORVA_DCHECK_NOT_ON(m_workerThread); }
};

struct OneCallAtATime {
    SequenceChecker m_oneRequest;
    // The checker stays held while `inside` runs, which lets a test re-enter. An empty function is
    // skipped, so nullptr makes a plain call.
    void run(const std::function<void()>& inside) {
        MORVA_DCHECK_ONE_AT_A_TIME(m_oneRequest);
        if (inside) inside();
    }
};

// Each rule kind, broken once: the process stops with a line naming the
// rule's checker.
TEST(ThreadRuleDeathTest, ABrokenRuleStopsTheProcessNamingIt) {
    // The message is a regular expression matched against stderr: the method's name, then the rule
    // with the checker as written in the macro.
    struct Case {
        const char* name;
        std::function<void()> breakRule;
        const char* message;
    };
    const Case cases[] = {
        {"a main-thread method called on a worker",
         [] {
             OwnedByMain owner;
             std::thread([&] { owner.touch(); }).join();
         },
         "touch.*must run on the thread of m_mainThread"},
        {"a join called on the thread it joins",
         [] {
             JoinsItsWorker owner;
             std::thread([&] {
                 // Binds the checker to this worker first; on an unbound one stop() would pass and
                 // nothing would die.
                 EXPECT_TRUE(owner.m_workerThread.runsOnBoundThread());
                 owner.stop();
             }).join();
         },
         "stop.*must not run on the thread of m_workerThread"},
        {"a one-at-a-time call entered again from inside",
         [] {
             OneCallAtATime engine;
             engine.run([&] { engine.run(nullptr); });
         },
         "run.*must not run while another call holds m_oneRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the abort ends only the child and the loop
        // reaches the next case.
        EXPECT_DEATH(c.breakRule(), c.message);
    }
}

TEST(ThreadRule, KeptRulesPass) {
    OwnedByMain owner;
    owner.touch();
    JoinsItsWorker joiner;
    joiner.stop();  // unbound: the check binds nothing
    std::thread([&] { EXPECT_TRUE(joiner.m_workerThread.runsOnBoundThread()); }).join();
    // Now the checker is bound, but to the worker, so the main thread may still stop.
    joiner.stop();
    OneCallAtATime engine;
    engine.run(nullptr);
    // Passes only because the first run released the checker on return; which thread calls does
    // not matter.
    std::thread([&] { engine.run(nullptr); }).join();
}
#endif

}  // namespace
}  // namespace morva::platform
