// crashpost: the crash report tool. The crash client of a failing program
// starts it with the hand-off event, the process descriptor and the address
// of the crash information block (morvacommon/crashpost/crash_post_info.h).
//
// This build reads and checks the crash information, counts the crash, runs
// the report step (mini dump, stack walk, report text, mid dump, log-file
// list), writes the full dump when it is wanted, hands the crash over once
// the dumps are done and, on the no-dialog path, starts the program again
// when asked. Exit codes:
// kExitReported, kExitBadCrashInfo (nothing written, the event not set),
// kExitNoReportFolder (the folder was refused; the event not set).

#include "crashpost/base/tool_logger.h"
#include "crashpost/detail/report_step.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/strings/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace crashpost;

constexpr int kExitReported = 0;
constexpr int kExitBadCrashInfo = 2;
constexpr int kExitNoReportFolder = 3;
constexpr char kTag[] = "crashpost";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    Log(kTag, "crashpost %s starts, pid %d", kCrashPostToolVersion, static_cast<int>(getpid()));
    CCrashPostInfo& info = CCrashPostInfo::instance();
    if (!info.PaseCmdLine(args)) {
        Log(kTag, "crashpost ends without a report: %s", info.failureReason().c_str());
        return kExitBadCrashInfo;
    }
    if (info.reportFolder().empty()) {
        Log(kTag, "crashpost ends without a report: no report folder");
        return kExitNoReportFolder;
    }
    AddEventLog(info.reportFolder(), info.appName().c_str());
    CReportStep step(info);
    step.run();
    step.startFullDumpIfWanted();
    // The process may end once the event is set: every dump reads it.
    step.waitForDumps();
    if (!info.setHandOffEvent()) Log(kTag, "cannot set the hand-off event: %s", strerror(errno));
    const uint32_t flags = info.flags();
    if ((flags & CRASHPOST_FLAG_NO_UI) != 0 && (flags & CRASHPOST_FLAG_NO_RESTART) == 0)
        info.RestartCrashProcess();
    step.logList().waitForEnd(kLogListWaitMs, kLogListStopWaitMs);
    Log(kTag, "crashpost ends, report %s", info.reportTextPath().c_str());
    return kExitReported;
}
