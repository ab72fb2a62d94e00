#pragma once

// The crash counter: "PXEvent.ini" in the report folder, one section per
// application with the key "CrashCount".

#include <string>

namespace crashpost {

constexpr char kEventLogFileName[] = "PXEvent.ini";
// Another tool counts for a moment at most.
constexpr int kCounterLockWaitMs = 2000;

// Adds one to the application's count in "<reportFolder>PXEvent.ini",
// making the file when it is missing. False for a null or empty name, a
// name that cannot be a section name ("]", a line break), an empty folder
// or a file that cannot be read or written. The count stops at 2^32 - 1.
// Tools that count at once take turns through a lock on the folder; one
// that waits longer than kCounterLockWaitMs leaves its count out.
bool AddEventLog(const std::string& reportFolder, const char* appName);

}  // namespace crashpost
