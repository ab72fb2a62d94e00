/*
 * Produces the crash report's parts in order: the mini dump, stack walk and report text on the
 * calling thread, then the mid dump and the file list on threads of their own. The full dump
 * starts separately, if settings ask for it. Dump threads share a counted Running record with the
 * step; its count tells waitForDumps and the destructor whether they may join without waiting for
 * a dump to be written.
 */
#include "crashpost/detail/report_step.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/report/report_builder.h"
#include "crashpost/walk/stack_walker.h"

#include "platform/crash/crash_post_store.h"

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";

}  // namespace

// A missing or unreadable "FullDump", another number, or mode 1 without a matching hash all fall
// through to `internalMode`.
bool FullDumpWanted(const std::string& crashHash, const std::string& application, bool internalMode) {
    unsigned mode = 0;
    const std::string value = CrashPostStore::readValue(application, "FullDump");
    if (!value.empty() && parseUnsignedText(value.c_str(), mode)) {
        if (mode == 1) {
            std::string hash = CrashPostStore::readValue(application, "HASH");
            // An overlong stored hash is treated as missing, so it cannot match.
            if (hash.size() > kMaxHashBytes) hash.clear();
            if (!hash.empty() && hash == crashHash) return true;
        } else if (mode == 2) {
            return true;
        }
    }
    return internalMode;
}

CReportStep::CReportStep(CCrashPostInfo& info, DumpWriter writer)
    : m_info(info), m_writer(std::move(writer)) {
    if (!m_writer) m_writer = [](CCrashPostInfo& i, uint32_t type) { return WriteDump(i, type); };
}

CReportStep::~CReportStep() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    const bool ended = !dumpsRunning();
    // Destroying a joinable std::thread ends the program, so each one is joined or detached first.
    for (std::thread* t : {&m_midDump, &m_fullDump}) {
        if (!t->joinable()) continue;
        if (ended)
            t->join();
        else
            t->detach();
    }
}

void CReportStep::startDump(std::thread& thread, uint32_t type, const char* failure,
                            std::function<void()> ended) {
    // The thread keeps its own reference, so the lock and the count stay valid if it outlives the
    // step.
    std::shared_ptr<Running> running = m_running;
    {
        std::lock_guard<std::mutex> hold(running->lock);
        // Counted before the thread starts, so dumpsRunning() cannot report false in between.
        ++running->count;
    }
    CCrashPostInfo& info = m_info;
    DumpWriter writer = m_writer;
    thread = std::thread([running, &info, writer, type, failure, ended] {
        if (!writer(info, type)) Log(kTag, "%s", failure);
        {
            std::lock_guard<std::mutex> hold(running->lock);
            --running->count;
            running->ended.notify_all();
        }
        // Runs after the count has dropped and outside the lock. A waiter may already see zero,
        // but its join still waits for this call.
        if (ended) ended();
    });
}

bool CReportStep::dumpsRunning() const {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    std::lock_guard<std::mutex> hold(m_running->lock);
    return m_running->count > 0;
}

bool CReportStep::run() {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    // Written first because its result picks the depth of the stack walk.
    m_miniWritten = m_writer(m_info, kDumpTypeMini);
    if (!m_miniWritten) Log(kTag, "[2]创建mini dump文件失败");
    const CrashView view = viewOfCrash(m_info);
    StackWalk(m_info, view, m_miniWritten ? kShortWalkDepth : kLongWalkDepth);
    if (!BuildReportText(m_info, view)) Log(kTag, "[2]创建bug info txt文件失败");
    startDump(m_midDump, kDumpTypeMid, "[2]创建mid dump文件失败");
    m_logList.start(m_info.logListPath(), m_info.appName(), m_info.installDir(), m_info.excDir());
    return true;
}

bool CReportStep::startFullDumpIfWanted(std::function<void()> ended) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    if (m_fullDump.joinable() || !FullDumpWanted(m_info.crashHash, m_info.appName(), m_info.internalMode()))
        return false;
    startDump(m_fullDump, kDumpTypeFull, "full dmp fail", std::move(ended));
    return true;
}

bool CReportStep::waitForDumps(int limitMs) {
    MORVA_DCHECK_RUN_ON(m_mainThread);
    {
        std::unique_lock<std::mutex> hold(m_running->lock);
        // One limit covers both dumps together, not each in turn.
        if (!m_running->ended.wait_for(hold, std::chrono::milliseconds(limitMs),
                                       [this] { return m_running->count == 0; })) {
            Log(kTag, "dump threads still run after %d ms; the process is let go", limitMs);
            return false;
        }
    }
    if (m_midDump.joinable()) m_midDump.join();
    if (m_fullDump.joinable()) m_fullDump.join();
    return true;
}

}  // namespace crashpost
