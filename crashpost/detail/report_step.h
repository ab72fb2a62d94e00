#pragma once

// The report step the tool runs once after start-up, while the crashed
// process waits: the mini dump, the stack walk (50 frames when the mini
// dump was written, 5000 when not), the report text, then the mid dump and
// the log-file list on threads of their own. The full dump, when it is
// wanted, runs on a third thread that the flow starts.
//
// Threads: every method on the main thread. The dump threads each read the
// process through a memory reader of their own; waitForDumps() must return
// before the hand-off event is set (the process may end then).

#include "crashpost/detail/log_files_md5.h"
#include "crashpost/info/crash_post_info.h"

#include <string>
#include <thread>

namespace crashpost {

// "FullDump" 1 with "HASH" equal to `crashHash` (case-sensitive), or
// "FullDump" 2; otherwise the internal mode.
bool FullDumpWanted(const std::string& crashHash, const std::string& application, bool internalMode);

class CReportStep {
public:
    explicit CReportStep(CCrashPostInfo& info) : m_info(info) {}
    // Waits for every thread it started.
    ~CReportStep();
    CReportStep(const CReportStep&) = delete;
    CReportStep& operator=(const CReportStep&) = delete;

    // True (the step always goes on; failures are logged).
    bool run();
    // Starts the full-dump thread when FullDumpWanted; true when started.
    bool startFullDumpIfWanted();
    // Waits for the mid and the full dump.
    void waitForDumps();

    bool miniDumpWritten() const { return m_miniWritten; }
    CLogListThread& logList() { return m_logList; }

private:
    CCrashPostInfo& m_info;
    bool m_miniWritten = false;
    std::thread m_midDump;
    std::thread m_fullDump;
    CLogListThread m_logList;
};

}  // namespace crashpost
