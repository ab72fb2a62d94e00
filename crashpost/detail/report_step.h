#pragma once

// The report step the tool runs once after start-up, while the crashed
// process waits: the mini dump, the stack walk (50 frames when the mini
// dump was written, 5000 when not), the report text, then the mid dump and
// the log-file list on threads of their own. The full dump, when it is
// wanted, runs on a third thread that the flow starts.
//
// Threads: every method on the main thread. The dump threads each read the
// process through a memory reader of their own; waitForDumps() must return
// before the hand-off event is set (the process may end then). A dump
// thread still running at the wait's limit is left behind: it shares only
// counted state with the step, so it may outlive it, and the program then
// ends without running static destructors under it.

#include "crashpost/detail/log_files_md5.h"
#include "crashpost/info/crash_post_info.h"
#include "platform/threads/run_on.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace crashpost {

// "FullDump" 1 with "HASH" equal to `crashHash` (case-sensitive), or
// "FullDump" 2; otherwise the internal mode.
bool FullDumpWanted(const std::string& crashHash, const std::string& application, bool internalMode);

// How long the flow waits for the dump threads before it lets the process go.
constexpr int kDefaultDumpWaitMs = 60000;

class CReportStep {
public:
    // Writes one dump of a type; WriteDump unless a test gives another.
    using DumpWriter = std::function<bool(CCrashPostInfo&, uint32_t type)>;
    explicit CReportStep(CCrashPostInfo& info, DumpWriter writer = DumpWriter());
    // Joins the threads that ended; leaves the others behind.
    ~CReportStep();
    CReportStep(const CReportStep&) = delete;
    CReportStep& operator=(const CReportStep&) = delete;

    // True (the step always goes on; failures are logged).
    bool run();
    // Starts the full-dump thread when FullDumpWanted; true when started.
    // `ended` (may be empty) runs on that thread once the dump is written
    // or failed.
    bool startFullDumpIfWanted(std::function<void()> ended = std::function<void()>());
    // Waits at most `limitMs` for the mid and the full dump; true when both
    // (those started) ended.
    bool waitForDumps(int limitMs = kDefaultDumpWaitMs);
    // True while a dump thread runs.
    bool dumpsRunning() const;

    bool miniDumpWritten() const { return m_miniWritten; }
    CLogListThread& logList() { return m_logList; }

private:
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        int count = 0;
    };
    void startDump(std::thread& thread, uint32_t type, const char* failure,
                   std::function<void()> ended = std::function<void()>());

    // The constructing one, the flow's; the dump threads never call in.
    mutable morva::platform::ThreadChecker m_mainThread;
    CCrashPostInfo& m_info;
    DumpWriter m_writer;
    std::shared_ptr<Running> m_running = std::make_shared<Running>();
    bool m_miniWritten = false;
    std::thread m_midDump;
    std::thread m_fullDump;
    CLogListThread m_logList;
};

}  // namespace crashpost
