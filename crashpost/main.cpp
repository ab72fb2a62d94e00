// crashpost: the crash report tool. The crash client of a failing program
// starts it with the hand-off event, the process descriptor and the address
// of the crash information block (platform/crash/crash_info_block.h).
//
// The flow: read and check the crash information, count the crash, run the
// report step (mini dump, stack walk, report text, mid dump, log-file
// list), send the summary (CMD3) on a thread of its own and wait a little
// for its answer, write the full dump when it is wanted (behind the wait
// box when there is a user interface), hand the crash over once the dumps
// are done (or their wait ran out), then either send the details (CMD4)
// without asking (flag 0x2) or show the report dialog, which sends what the
// user chose, and start the program again when asked. The report's files
// are its record's (info/report_record.h): its dumps go once the report
// went, an unsent one keeps them among the newest few, and so does a tool
// that SIGTERM, SIGHUP or SIGINT ends.
// Qt is brought up only for the dialogs: with flag 0x2 the tool never
// needs a display. Without a reachable one the details go as with flag
// 0x2, but nothing is restarted, since nobody was asked.
// Exit codes: kExitReported, kExitBadCrashInfo (nothing written, the event
// not set), kExitNoReportFolder (the folder was refused; the event not set).
//
// Settings from the environment: CRASHPOST_DUMP_WAIT_MS (the dump threads'
// limit), and those of UploadSettings::fromEnvironment().

#include "crashpost/base/end_signals.h"
#include "crashpost/base/temporary_files.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/detail/detail_archive.h"
#include "crashpost/detail/report_step.h"
#include "crashpost/info/crash_post_info.h"
#include "crashpost/info/report_record.h"
#include "crashpost/strings/event_log.h"
#include "crashpost/ui/report_dialog.h"
#include "crashpost/ui/ui_start.h"
#include "crashpost/ui/wait_box.h"
#include "crashpost/upload/net_bar.h"
#include "crashpost/upload/upload_session.h"

#include <QApplication>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace crashpost;

constexpr int kExitReported = 0;
constexpr int kExitBadCrashInfo = 2;
constexpr int kExitNoReportFolder = 3;
constexpr char kTag[] = "crashpost";
// The summary's answer is awaited 20 x 500 ms at most.
constexpr int kCmd3ReplyWaitMs = 20 * 500;
constexpr int kCmd3JoinWaitMs = 2000;

// The CMD3 thread's end, shared with the thread so it may outlive main's wait.
struct Cmd3Thread {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;

    void finish() {
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
        changed.notify_all();
    }
    // Waits until `done()` or the thread's end, at most `ms`; true when it ended.
    template <typename Done>
    bool waitFor(int ms, Done done) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return ended || done(); });
        return ended;
    }
};

// The report's end, settled once: by the flow, or by a signal that ends
// the tool on another thread.
class ReportEnd {
public:
    // Takes the report's record, whose base the files then have, and prunes
    // what ended tools left.
    void start(CCrashPostInfo& info) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_folder = info.reportFolder();
        if (m_record.take(m_folder, info.fileBase(), info.appName()))
            info.setFileBase(m_record.base());
        else
            Log(kTag, "the report has no record: its files stay as they are");
        PruneReports(m_folder);
    }
    // A dump holds the crashed process's memory, secrets included: once the
    // report went its dumps go, else they are kept among the newest few.
    void finish(bool sent) {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_finished) return;
        m_finished = true;
        m_record.finish(sent);
        PruneReports(m_folder);
    }

private:
    std::mutex m_lock;
    CReportRecord m_record;
    std::string m_folder;
    bool m_finished = false;
};

// Made once, never destroyed: a signal's thread may settle the report while
// main returns.
ReportEnd& reportEnd() {
    static ReportEnd* const end = new ReportEnd;
    return *end;
}

int dumpWaitMs() {
    const char* value = getenv("CRASHPOST_DUMP_WAIT_MS");
    if (value == nullptr || *value == '\0') return kDefaultDumpWaitMs;
    char* end = nullptr;
    const long ms = strtol(value, &end, 10);
    return *end == '\0' && ms > 0 && ms <= 3600L * 1000 ? static_cast<int>(ms) : kDefaultDumpWaitMs;
}

std::string commandLine(int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) text += ' ';
        text += argv[i];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    static int qtArgc = argc;
    // Ended from outside (a log-out, a shutdown), the report did not go.
    InstallEndSignals([](int signal) {
        Log(kTag, "ended by signal %d: the report did not go", signal);
        reportEnd().finish(false);
        RemoveTemporaryFiles();
        CToolLogger::instance().close();
    });
    Log(kTag, "crashpost cmdline:%s, CRASHPOST_VERSION：%s", commandLine(argc, argv).c_str(),
        kCrashPostToolVersion);
    CCrashPostInfo& info = CCrashPostInfo::instance();
    if (!info.PaseCmdLine(args)) {
        Log(kTag, "crashpost ends without a report: %s", info.failureReason().c_str());
        return kExitBadCrashInfo;
    }
    if (info.reportFolder().empty()) {
        Log(kTag, "crashpost ends without a report: no report folder");
        return kExitNoReportFolder;
    }
    reportEnd().start(info);
    AddEventLog(info.reportFolder(), info.appName().c_str());
    const uint32_t flags = info.flags();

    auto step = std::make_unique<CReportStep>(info);
    step->run();
    CLogListThread* logList = &step->logList();
    auto upload = std::make_shared<CUploadSession>(
        info, UploadSettings::fromEnvironment(),
        [&info, logList](uint32_t type) { return BuildDetailArchive(info, type, logList); });

    upload->setCafeText(ScanNetBarProcesses());
    Log(kTag, "开始异步发送CMD3信息...");
    auto cmd3 = std::make_shared<Cmd3Thread>();
    std::thread sender;
    try {
        sender = std::thread([upload, cmd3] {
            upload->SendCMD3(1);
            cmd3->finish();
        });
    } catch (const std::system_error&) {
        Log(kTag, "创建异步发送CMD3信息的线程失败");
    }
    // The wait ends with the answer; a thread that ended without one ends it too.
    if (sender.joinable()) cmd3->waitFor(kCmd3ReplyWaitMs, [&] { return upload->cmd3Done(); });

    const bool withUi = (flags & CRASHPOST_FLAG_NO_UI) == 0;
    std::unique_ptr<QApplication> app;
    if (withUi) app = ui::StartUi(qtArgc, argv);

    // One limit for the dumps, the wait box's time included.
    const auto dumpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dumpWaitMs());
    if (app) {
        auto closer = std::make_shared<ui::WaitBoxCloser>();
        if (step->startFullDumpIfWanted([closer] { closer->close(); })) {
            ui::CWaitBox box(ui::CWaitBox::messageFor(info), closer);
            box.runModal(dumpWaitMs());
        }
    } else {
        step->startFullDumpIfWanted();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dumpDeadline -
                                                                            std::chrono::steady_clock::now());
    // The process may end once the event is set: every dump reads it.
    const bool dumpsEnded = step->waitForDumps(std::max(0, static_cast<int>(left.count())));
    Log(kTag, "通知崩溃进程退出");
    if (!info.setHandOffEvent()) Log(kTag, "cannot set the hand-off event: %s", strerror(errno));

    bool cmd3Ended = true;
    if (sender.joinable()) {
        cmd3Ended = cmd3->waitFor(kCmd3JoinWaitMs, [] { return false; });
        if (cmd3Ended)
            sender.join();
        else
            sender.detach();
    }

    // Settled before a restart, so the new process never finds the dumps.
    auto settleDumps = [&] { reportEnd().finish(upload->reportSent()); };
    if ((flags & CRASHPOST_FLAG_NO_UI) != 0) {
        Log(kTag, "no ui, but need detail");
        upload->SendCMD4("", info.account());
        settleDumps();
        if ((flags & CRASHPOST_FLAG_NO_RESTART) == 0) info.RestartCrashProcess();
    } else if (app) {
        ui::CReportDialog dialog(info, *upload, (flags & CRASHPOST_FLAG_NO_RESTART) == 0);
        const int result = dialog.runModal();
        Log(kTag, "report dialog ended with %d", result);
        settleDumps();
        if (result == ui::CReportDialog::kResultOk && dialog.restartChosen()) info.RestartCrashProcess();
    } else {
        // Nobody can be asked: the details go exactly as the no-UI path sends
        // them, the block's account included.
        upload->SendCMD4("", info.account());
        settleDumps();
    }
    // Whatever the details needed of the list was taken when they were
    // built: a list still running is only asked to stop, never waited for.
    const bool logListEnded = step->logList().waitForEnd(0, 0);
    Log(kTag, "crashpost ends, report %s", info.reportTextPath().c_str());
    UninstallEndSignals();
    if (!dumpsEnded || !cmd3Ended || !logListEnded) {
        // A thread left behind still uses the crash information: end here,
        // without the destructors it would race.
        CToolLogger::instance().close();
        _exit(kExitReported);
    }
    return kExitReported;
}
