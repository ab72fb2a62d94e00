#pragma once

// The crash-report client's extras beside the shared client
// (crash_client.h), part of the interface every program of the suite
// offers: the release monitor (whose recorded stacks go to the tool as one
// extra-memory range) and the self-raised fatal exception.
//
// Threads: the release monitor from any thread.

#include "platform/crash/crash_client.h"

#include <cstdint>

namespace CrashPost {

// Starts (again) monitoring `address`: its recorded stacks are dropped.
CRASHPOST_EXPORT void AddReleaseMonitorPoint(long* address);
// Records the caller's caller's call stack (four return addresses) when
// `address` is monitored, unless the same four are recorded already.
CRASHPOST_EXPORT void RecordCallStackIfNeed(long* address);

// 0xE0000000 <= code <= 0xEFFFFFFF: raises SIGABRT for the calling thread
// with the code as the signal's value, and does not return. Other codes do
// nothing.
CRASHPOST_EXPORT void RaiseSelfFatalException(uint32_t code);

}  // namespace CrashPost
