#pragma once

// The launcher's crash-report client: the suite's shared client
// (platform/crash/crash_client.h), which the launcher exports as its
// CrashPost interface. The launcher sets no reporter path, so the tool is
// "crashpost" in the program's folder, started by that absolute path, never
// looked up in PATH; ReporterAvailable tells the launcher whether it is
// there, to log it.
//
// Threads: the set-up calls on the main thread; the report on the crashing
// thread.

#include "platform/crash/crash_client.h"

namespace CrashPost {

// True when ReporterPath names an executable file.
bool ReporterAvailable();

}  // namespace CrashPost
