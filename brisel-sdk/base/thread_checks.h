#pragma once

// Checks that a method runs on the network thread it belongs to, in the
// manner of WebRTC's RTC_DCHECK_RUN_ON.
//
// BRISEL_DCHECK_RUN_ON(NetThread::IO) at the top of a method that touches
// unlocked state of the input/output thread stops the process when it is
// called on any other thread: it writes
//   "<file>:<line>: <function>: must run on morva.net.io, called on <name>"
// to stderr (<function> is the full signature, <name> the caller's system
// thread name) and aborts. The thread counts
// as the one of its id from the moment it is placed in the registry until it
// has ended, so tasks drained while StopAll takes it down pass.
//
// Compiled in and out with BRISEL_DCHECK (brisel-sdk/common/checks.h), which
// this header also provides. The id expression is compiled either way and
// evaluated only when the checks are on.

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/common/checks.h"

namespace brisel {
namespace checks {

// Writes the failure line for a call of function outside the thread expected
// and aborts.
[[noreturn]] void failRunOn(const char* file, int line, const char* function, NetThread::ID expected);

}  // namespace checks
}  // namespace brisel

#if BRISEL_DCHECK_IS_ON
#define BRISEL_DCHECK_RUN_ON(threadId)                  \
    (::brisel::NetThread::RunsOnCurrentThread(threadId) \
         ? static_cast<void>(0)                         \
         : ::brisel::checks::failRunOn(__FILE__, __LINE__, __PRETTY_FUNCTION__, threadId))
#else
#define BRISEL_DCHECK_RUN_ON(threadId) \
    static_cast<void>(true || ::brisel::NetThread::RunsOnCurrentThread(threadId))
#endif
