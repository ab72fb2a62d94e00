#pragma once

// Debug checks of this code's own invariants, in the manner of WebRTC's
// RTC_DCHECK.
//
// BRISEL_DCHECK(cond) stops the process when cond is false: it writes
// "<file>:<line>: <function>: Check failed: <cond>" to stderr and aborts. It
// states what this code itself guarantees (a queue's counters, a state
// machine's legal moves, a precondition of an internal call). Bytes from a
// peer, a file or a user are never checked with it: a bad input gets an error
// code and the process goes on.
//
// The checks are compiled in when BRISEL_DCHECK_IS_ON is 1. The build sets it
// per preset through MORVA_DCHECKS: on in dev, asan and tsan, off in release.
// Without the definition it follows NDEBUG. With the checks off the condition
// is still compiled, so it keeps building, but never evaluated: it must have
// no side effect the program relies on.
//
// Checks that a method runs on its network thread are in
// brisel-sdk/base/thread_checks.h.

#include <cstdio>
#include <cstdlib>

#ifndef BRISEL_DCHECK_IS_ON
#ifdef NDEBUG
#define BRISEL_DCHECK_IS_ON 0
#else
#define BRISEL_DCHECK_IS_ON 1
#endif
#endif

// Present in sanitizer builds only; prints the caller's stack, symbolized.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace brisel {
namespace checks {

// Writes one line naming the place and what failed to stderr (and, in a
// sanitizer build, the stack), then aborts. Inline, so that header-only code
// (the queues) can check without a library.
[[noreturn]] inline void fail(const char* file, int line, const char* function, const char* what) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, function, what);
    std::fflush(stderr);
    if (&__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
    std::abort();
}

}  // namespace checks
}  // namespace brisel

#if BRISEL_DCHECK_IS_ON
#define BRISEL_DCHECK(cond)     \
    (static_cast<bool>(cond)    \
         ? static_cast<void>(0) \
         : ::brisel::checks::fail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "Check failed: " #cond))
#else
#define BRISEL_DCHECK(cond) static_cast<void>(true || static_cast<bool>(cond))
#endif
