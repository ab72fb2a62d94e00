#pragma once

// SIGTERM, SIGHUP and SIGINT (a log-out, a shutdown, a user's Ctrl+C) end
// the tool through its own code instead of at once: a handler hands the
// signal to a thread of its own, which runs `onEnd(signal)` and then ends
// the process by that signal, with its default action. A SIGHUP or SIGINT
// that the tool inherited as ignored stays ignored. Signals that come while
// `onEnd` runs change nothing.
//
// The handlers go with an exec, so a program the tool starts finds the
// signals as they are by default.
//
// Threads: InstallEndSignals from the main thread before any other thread
// starts (they inherit the unblocked signals); `onEnd` runs on the
// watcher's thread, while the other threads go on.

#include <functional>

namespace crashpost {

// False when the watcher could not be set up (the tool then ends on these
// signals at once, as without it).
bool InstallEndSignals(std::function<void(int signal)> onEnd);

// The default actions again: a signal from here on ends the tool at once
// (its end is settled, nothing is left to do).
void UninstallEndSignals();

}  // namespace crashpost
