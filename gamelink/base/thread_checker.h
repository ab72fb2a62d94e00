#pragma once

// Checks that a method runs on the thread its header names, in the manner of
// WebRTC's RTC_DCHECK_RUN_ON, for the client core and the player above it.
//
// A ThreadChecker remembers one thread: the constructing one, or (made with
// kBindOnFirstUse) the first that asks. GAMELINK_DCHECK_RUN_ON(checker) at
// the top of a method stops the process when it is called on any other
// thread: it writes
//   "<file>:<line>: <function>: must run on the thread of <checker>"
// to stderr and aborts. detach() forgets the thread, so a checker of a
// transport's delivery thread binds again to the next connection's.
//
// The checks follow BRISEL_DCHECK's switch (brisel-sdk/common/checks.h,
// MORVA_DCHECKS per preset): compiled in for dev, asan and tsan, out for
// release, where the checker is never asked. They state this code's own
// thread rules; nothing a peer sends decides a thread.
//
// brisel's own BRISEL_DCHECK_RUN_ON asks the transport's registry of its
// network threads, which the layers above never see (they reach the
// transport through NetRelay's clients, whose threads are their own); only
// the check's failure path and switch, which have no runtime, are shared.

#include "brisel-sdk/common/checks.h"
#include "platform/threads/run_on.h"

namespace cg::client {

// The one checker of the tree; the launcher suite and the crash tool use it
// through MORVA_DCHECK_RUN_ON.
using ThreadChecker = ::morva::platform::ThreadChecker;

}  // namespace cg::client

#if BRISEL_DCHECK_IS_ON
#define GAMELINK_DCHECK_RUN_ON(checker)                                                              \
    ((checker).runsOnBoundThread() ? static_cast<void>(0)                                            \
                                   : ::brisel::checks::fail(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                                            "must run on the thread of " #checker))
#else
#define GAMELINK_DCHECK_RUN_ON(checker) static_cast<void>(true || (checker).runsOnBoundThread())
#endif
