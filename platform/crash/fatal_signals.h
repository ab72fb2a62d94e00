#pragma once

// The process's handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT), run on an alternate stack so that a stack overflow can
// still be reported.
//
// Only one set of handlers exists per process. Installing keeps the actions
// that were in force before (the first install only, so that installing
// again after another library replaced ours does not save our own action as
// "previous"); restoring puts those back.
//
// Threads: install, check and restore from one thread at a time, outside a
// crash. passOn is async-signal-safe and is called from the handler.

#include <csignal>
#include <cstddef>

namespace morva::platform::crash {

using FatalSignalHandler = void (*)(int signalNumber, siginfo_t* info, void* ucontext);

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Bytes of the alternate stack given to the installing thread.
constexpr size_t kAlternateStackBytes = 64 * 1024;

// Installs `handler` for every fatal signal (SA_SIGINFO | SA_ONSTACK |
// SA_NODEFER, nothing blocked while it runs: a fault inside the handler
// enters it again, and the thread-suspend signal still parks a thread that
// waits in it) and gives the calling
// thread an alternate stack of kAlternateStackBytes behind a guard page,
// unless it has one already. False when a sigaction call failed; the
// handlers installed so far stay.
bool installFatalHandlers(FatalSignalHandler handler);

// True when every fatal signal still runs `handler`.
bool fatalHandlersIntact(FatalSignalHandler handler);

// Puts back the actions saved at the first install and removes the
// alternate stack this module gave (when the calling thread still uses it).
// Later installs save the actions in force then.
void restoreFatalHandlers();

// From inside the handler: the report is not going to end the process, so
// hand the signal to whatever was in force before us. Puts the previous
// action of `signalNumber` back; a signal that was sent (kill, raise, abort)
// rather than caused by a fault is raised again for the calling thread and
// meets that action at once. A fault simply happens again once the handler
// returns.
void passOn(int signalNumber, const siginfo_t* info);

// The alternate stack in use by the calling thread, [limit, base); both 0
// when the thread is not running on one. Async-signal-safe.
void currentAlternateStack(void** limit, void** base);

}  // namespace morva::platform::crash
