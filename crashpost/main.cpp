// crashpost: the crash report tool. The crash client of a failing program
// starts it with the hand-off event, the process descriptor and the address
// of the crash information block (morvacommon/crashpost/crash_post_info.h).
//
// This build reads and checks the crash information, counts the crash,
// writes the report file with what it read, hands the crash over and, on
// the no-dialog path, starts the program again when asked. Exit codes:
// kExitReported, kExitBadCrashInfo (nothing written, the event not set),
// kExitNoReportFolder (the folder was refused; the event not set).

#include "crashpost/base/tool_logger.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/strings/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace crashpost;

constexpr int kExitReported = 0;
constexpr int kExitBadCrashInfo = 2;
constexpr int kExitNoReportFolder = 3;
constexpr char kTag[] = "crashpost";

std::string crashFacts(const CCrashPostInfo& info) {
    const tagCrashPostInfo* b = info.block();
    char line[512];
    std::string out;
    auto add = [&out](const char* text) { out += text; };
    snprintf(line, sizeof(line),
             "Application: %s\nDisplayName: %s\nVersion: %u.%u.%u\nProcessId: %u\nCrashThreadId: %u\n"
             "Signal: %d\nSignalCode: %d\nFaultAddress: 0x%016" PRIx64 "\nTickCount: %" PRIx64
             "\nUin: %u\nLcid: %u\nFlags: 0x%x\n",
             info.appName().c_str(), info.appCallName().c_str(), b->versionMajor, b->versionMinor,
             b->versionBuild, b->processId, b->crashThreadId, b->signal.signalNumber, b->signal.signalCode,
             b->signal.faultAddress, b->tickCount, b->uin, b->lcid, b->flags);
    add(line);
    out += "ExePath: " + info.exePath() + "\n";
    if (info.hasExtBlock()) {
        snprintf(line, sizeof(line), "Ext1: %u\nExt2: %u\n", info.ext1(), info.ext2());
        add(line);
        out += "ExtText: " + info.extText() + "\n";
    }
    snprintf(line, sizeof(line), "ExtraMemoryRanges: %zu\n", info.extraMemory().size());
    add(line);
    out += "ReportText:\n" + info.processReportText() + "\n";
    return out;
}

bool writeFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && ok;
}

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
    const std::string report = info.reportTextPath();
    if (!writeFile(report, crashFacts(info)))
        Log(kTag, "cannot write %s: %s", report.c_str(), strerror(errno));
    if (!info.setHandOffEvent()) Log(kTag, "cannot set the hand-off event: %s", strerror(errno));
    const uint32_t flags = info.flags();
    if ((flags & CRASHPOST_FLAG_NO_UI) != 0 && (flags & CRASHPOST_FLAG_NO_RESTART) == 0)
        info.RestartCrashProcess();
    Log(kTag, "crashpost ends, report %s", report.c_str());
    return kExitReported;
}
