#pragma once

#include "brisel-sdk/base/message_loop/pending_task.h"

#include <cstdint>
#include <string>

namespace Lite {
class Thread;
}

namespace brisel {

// The registry of the transport's network threads. LaunchAll starts:
//   IO       "morva.net.io"       libevent pump: sockets, connections, timers, session sends
//   CALLBACK "morva.net.callback" default pump: notices to the session's user
//   LOGIC    "morva.net.logic"    default pump: second-channel checks, mobile-listener notices
// UI ("morva.net.ui") is never started.
//
// Threads: posting is allowed from any thread at any time, also while StopAll
// runs. A post returns false, and destroys the task without running it, when
// the id is unknown or its thread has no loop (not launched, being stopped, or
// stopped). LaunchAll and StopAll are called by start-up and clean-up, never
// from a network thread (StopAll joins them).
class NetThread {
public:
    using ID = int;
    enum : ID { UI = 0, IO = 1, CALLBACK = 2, LOGIC = 3, ID_COUNT = 4 };

    // Starts IO, CALLBACK and LOGIC in that order; each is running its loop
    // when LaunchAll returns. Does nothing when already launched.
    static void LaunchAll();
    // Stops and destroys IO, CALLBACK, LOGIC in that order, then every named
    // extra thread in key order (their entries stay, emptied). Posts made
    // once a thread's stop has begun fail; its delayed tasks not yet due are
    // destroyed without running. Does nothing when not launched.
    static void StopAll();

    // Makes a thread (not started) in slot `id`, replacing (not destroying)
    // the one there; null for an id outside 0..3.
    static Lite::Thread* Create(const std::string& name, ID id);
    // Makes a thread (not started) under the key equal to the number of extra
    // threads before the call.
    static Lite::Thread* CreateNamed(const std::string& name);

    // Delays are microseconds; <= 0 means as soon as possible.
    static bool PostTask(ID id, Lite::Closure task);
    static bool PostDelayedTask(ID id, Lite::Closure task, int64_t delayMicros);
    static bool PostNonNestableTask(ID id, Lite::Closure task);
    static bool PostNonNestableDelayedTask(ID id, Lite::Closure task, int64_t delayMicros);
    static bool PostTaskWithNesting(ID id, Lite::Closure task, int64_t delayMicros, bool nestable);

    // The same on a thread the caller holds (false for null).
    static bool PostTask(Lite::Thread* thread, Lite::Closure task);
    static bool PostDelayedTask(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros);
    static bool PostNonNestableTask(Lite::Thread* thread, Lite::Closure task);
    static bool PostNonNestableDelayedTask(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros);
    static bool PostTaskWithNesting(Lite::Thread* thread, Lite::Closure task, int64_t delayMicros,
                                    bool nestable);

    // True when the caller is the thread placed in slot id (by LaunchAll or
    // Create) and that thread has not yet ended; false for an unknown id, an
    // empty slot and every other thread. A thread replaced in its slot by
    // Create no longer counts; one being taken down by StopAll counts until
    // it has ended, so the tasks it drains on the way still pass. Any thread;
    // takes no lock. BRISEL_DCHECK_RUN_ON (thread_checks.h) is built on it.
    static bool RunsOnCurrentThread(ID id);

    // "morva.net.ui" ... "morva.net.logic"; null for an unknown id.
    static const char* name(ID id);
};

}  // namespace brisel
