#pragma once

// Internet-cafe detection: the running processes' executable names against
// a table of cafe management programs. The result, sent with the summary,
// names each entry met (the process name's first character as found, the
// entry's number in its letter's list) and a score: "B3;20", "a2j2;30".
//
// Publisher entries need the company name of a Windows executable's
// version information, which no Linux program has: they never make a full
// match and count as a weak hit (10) only.
//
// Threads: any; reads the process folder only.

#include <string>
#include <vector>

namespace crashpost {

enum NetBarEntryFlag : unsigned {
    kNetBarInUse = 1,
    kNetBarPublisher = 2,
    kNetBarWeak = 4,
};

struct NetBarEntry {
    unsigned flags;
    const char* name;
    const char* publisher;
};

// The entries of `letter` ('a'..'z') in number order; empty for others.
std::vector<NetBarEntry> NetBarEntries(char letter);

// One scan over `names` in process-list order.
std::string ScanNetBarNames(const std::vector<std::string>& names);
// The executable names under `procRoot` ("/proc"): the base name of each
// "<pid>/exe" link, in pid order; processes that cannot be read are skipped.
std::vector<std::string> ProcessExecutableNames(const std::string& procRoot);
inline std::string ScanNetBarProcesses(const std::string& procRoot = "/proc") {
    return ScanNetBarNames(ProcessExecutableNames(procRoot));
}

}  // namespace crashpost
