#pragma once

// The dumps in the report folder (report_folder.h): "<base>.dmp",
// "<base>MidDump.dmp" and "<base>FullDump.dmp" of each report. A dump holds
// the crashed process's memory and with it whatever secrets the process
// held (a session key, a launch token), so it stays on disk no longer than
// its report needs it: once a report went, every dump in the folder goes
// (its own and those earlier unsent reports kept); a report that did not
// go keeps its dumps, but the folder keeps those of the newest
// kKeptUnsentReports reports only.
//
// Only regular files of this user are removed; links, folders and other
// users' files are left alone. Threads: the tool's main thread.

#include <cstddef>
#include <string>

namespace crashpost {

constexpr size_t kKeptUnsentReports = 3;

// Removes every dump in `folder`; the number removed.
size_t RemoveReportDumps(const std::string& folder);

// Keeps the dumps of the `reports` reports whose newest dump is newest and
// removes the others; the number removed.
size_t KeepNewestReportDumps(const std::string& folder, size_t reports);

}  // namespace crashpost
