#pragma once

// Parks the other threads of the process during a crash report, with a
// real-time signal of our own (kernel threads cannot be suspended from
// outside on Linux). A parked thread sits in the signal's handler, waiting
// on a futex, until resumeOtherThreads.
//
// A thread that blocks the suspend signal (its /proc status says so) is not
// sent it and not waited for: it goes on running. So does one that has not
// run its handler by the deadline. The suspend signal arriving while no
// suspension is in progress does nothing.
//
// Threads: suspendOtherThreads and resumeOtherThreads are async-signal-safe
// and are called by one thread at a time (the report lock's owner).

namespace morva::platform::crash {

// SIGRTMIN + 6; glibc keeps the real-time signals below SIGRTMIN for itself.
int suspendSignal();

// Installs the suspend signal's handler once (SA_RESTART; it blocks nothing
// else). Called by installFatalHandlers; idempotent.
bool installSuspendHandler();

// Sends the suspend signal to every other thread of the process that does
// not block it and waits, at most `deadlineMs`, until each of those is
// parked. Returns how many are.
int suspendOtherThreads(int deadlineMs);

// Lets every parked thread go and waits (at most `deadlineMs`) until they
// have left the handler.
void resumeOtherThreads(int deadlineMs);

// Kernel thread id of the calling thread. Async-signal-safe.
int currentThreadId();

}  // namespace morva::platform::crash
