#pragma once

// Debug checks of which thread runs a piece of code, in the manner of
// WebRTC's RTC_DCHECK_RUN_ON, for every deliverable (the launcher suite and
// the crash tool have no client core to take them from).
//
// A ThreadChecker remembers one thread: the constructing one, or (made with
// kBindOnFirstUse) the first that asks. MORVA_DCHECK_RUN_ON(checker) at the
// top of a method stops the process when it runs on any other thread: it
// writes
//   "<file>:<line>: <function>: must run on the thread of <checker>"
// to stderr (and, in a sanitizer build, the stack) and aborts. detach()
// forgets the thread, so the next caller binds again.
// MORVA_DCHECK_NOT_ON(checker) states the opposite rule, for code that must
// never run on a thread it would wait for (a join, a blocking hand-off): it
// stops the process on the bound thread and never binds an unbound checker.
//
// A SequenceChecker states "one caller at a time" for an object that any
// thread may use but never two at once: MORVA_DCHECK_ONE_AT_A_TIME(checker)
// at the top of a method holds it until the method returns; a second caller
// meanwhile, from another thread or from inside the first, stops the process:
// "must not run while another call holds <checker>".
//
// Name a checker after its rule (m_mainThread, m_writerThread, m_oneRequest)
// so the failure line says which rule broke.
//
// The checks are compiled in when MORVA_DCHECK_IS_ON is 1; the build sets it
// with BRISEL_DCHECK_IS_ON through MORVA_DCHECKS (on in dev, asan and tsan,
// off in release); without the definition it follows NDEBUG. With the checks
// off nothing is evaluated and a SequenceChecker scope costs nothing; the
// checker objects stay (a word each), so layouts do not change between
// builds. They state this code's own thread rules; nothing a peer sends
// decides a thread.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifndef MORVA_DCHECK_IS_ON
#ifdef NDEBUG
#define MORVA_DCHECK_IS_ON 0
#else
#define MORVA_DCHECK_IS_ON 1
#endif
#endif

// Present in sanitizer builds only; prints the caller's stack, symbolized.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace morva::platform {

class ThreadChecker {
public:
    struct BindOnFirstUse {};
    static constexpr BindOnFirstUse kBindOnFirstUse{};

    // Bound to the constructing thread.
    ThreadChecker() : m_thread(std::this_thread::get_id()) {}
    // Bound to the first thread that calls runsOnBoundThread.
    explicit ThreadChecker(BindOnFirstUse) {}

    ThreadChecker(const ThreadChecker&) = delete;
    ThreadChecker& operator=(const ThreadChecker&) = delete;

    // True on the bound thread (binding an unbound checker to the caller).
    bool runsOnBoundThread() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id bound;  // no thread
        if (m_thread.compare_exchange_strong(bound, self)) return true;
        return bound == self;
    }
    // True only on the bound thread; never binds.
    bool boundToCurrentThread() const { return m_thread.load() == std::this_thread::get_id(); }
    // Any thread: the next runsOnBoundThread binds again.
    void detach() { m_thread.store(std::thread::id()); }

private:
    std::atomic<std::thread::id> m_thread{};
};

class SequenceChecker {
public:
    SequenceChecker() = default;
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    // Takes the checker; false when another call holds it.
    bool enter() { return !m_held.exchange(true); }
    void leave() { m_held.store(false); }

    // Holds the checker for a scope; `held` is false when another call had it
    // (that call then keeps it).
    class Scope {
    public:
        explicit Scope(SequenceChecker& checker) : m_checker(checker), m_entered(checker.enter()) {}
        ~Scope() {
            if (m_entered) m_checker.leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool entered() const { return m_entered; }

    private:
        SequenceChecker& m_checker;
        const bool m_entered;
    };

private:
    std::atomic<bool> m_held{false};
};

namespace checks {

// Writes one line naming the place and the rule that broke to stderr (and,
// in a sanitizer build, the stack), then aborts.
[[noreturn]] inline void failThreadRule(const char* file, int line, const char* function, const char* rule) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, function, rule);
    std::fflush(stderr);
    if (&__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
    std::abort();
}

}  // namespace checks
}  // namespace morva::platform

#define MORVA_DCHECK_CONCAT_INNER(a, b) a##b
#define MORVA_DCHECK_CONCAT(a, b) MORVA_DCHECK_CONCAT_INNER(a, b)

#if MORVA_DCHECK_IS_ON
#define MORVA_DCHECK_RUN_ON(checker)                                                          \
    ((checker).runsOnBoundThread()                                                            \
         ? static_cast<void>(0)                                                               \
         : ::morva::platform::checks::failThreadRule(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                     "must run on the thread of " #checker))
#define MORVA_DCHECK_NOT_ON(checker)                                                          \
    (!(checker).boundToCurrentThread()                                                        \
         ? static_cast<void>(0)                                                               \
         : ::morva::platform::checks::failThreadRule(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                     "must not run on the thread of " #checker))
#define MORVA_DCHECK_ONE_AT_A_TIME(checker)                                                   \
    const ::morva::platform::SequenceChecker::Scope MORVA_DCHECK_CONCAT(morvaSequenceScope_,  \
                                                                        __LINE__)(checker);   \
    (MORVA_DCHECK_CONCAT(morvaSequenceScope_, __LINE__).entered()                             \
         ? static_cast<void>(0)                                                               \
         : ::morva::platform::checks::failThreadRule(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                     "must not run while another call holds " #checker))
#else
#define MORVA_DCHECK_RUN_ON(checker) static_cast<void>(true || (checker).runsOnBoundThread())
#define MORVA_DCHECK_NOT_ON(checker) static_cast<void>(true || (checker).boundToCurrentThread())
#define MORVA_DCHECK_ONE_AT_A_TIME(checker) static_cast<void>(true || (checker).enter())
#endif
