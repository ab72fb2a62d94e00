#include "crashpost/detail/report_step.h"

#include "crashpost/base/command_line_utils.h"
#include "crashpost/base/tool_logger.h"
#include "crashpost/dump/dump_writer.h"
#include "crashpost/report/report_builder.h"
#include "crashpost/walk/stack_walker.h"

#include "morvacommon/setting/crash_post_store.h"

namespace crashpost {
namespace {

constexpr char kTag[] = "crashpost";

}  // namespace

bool FullDumpWanted(const std::string& crashHash, const std::string& application, bool internalMode) {
    unsigned mode = 0;
    const std::string value = CrashPostStore::readValue(application, "FullDump");
    if (!value.empty() && parseUnsignedText(value.c_str(), mode)) {
        if (mode == 1) {
            std::string hash = CrashPostStore::readValue(application, "HASH");
            if (hash.size() > kMaxHashBytes) hash.clear();
            if (!hash.empty() && hash == crashHash) return true;
        } else if (mode == 2) {
            return true;
        }
    }
    return internalMode;
}

CReportStep::~CReportStep() { waitForDumps(); }

bool CReportStep::run() {
    m_miniWritten = WriteDump(m_info, kDumpTypeMini);
    if (!m_miniWritten) Log(kTag, "[2]创建mini dump文件失败");
    const CrashView view = viewOfCrash(m_info);
    StackWalk(m_info, view, m_miniWritten ? kShortWalkDepth : kLongWalkDepth);
    if (!BuildReportText(m_info, view)) Log(kTag, "[2]创建bug info txt文件失败");
    m_midDump = std::thread([this] {
        if (!WriteDump(m_info, kDumpTypeMid)) Log(kTag, "[2]创建mid dump文件失败");
    });
    m_logList.start(m_info.logListPath(), m_info.appName(), m_info.installDir(), m_info.excDir());
    return true;
}

bool CReportStep::startFullDumpIfWanted() {
    if (m_fullDump.joinable() || !FullDumpWanted(m_info.crashHash, m_info.appName(), m_info.internalMode()))
        return false;
    m_fullDump = std::thread([this] {
        if (!WriteDump(m_info, kDumpTypeFull)) Log(kTag, "full dmp fail");
    });
    return true;
}

void CReportStep::waitForDumps() {
    if (m_midDump.joinable()) m_midDump.join();
    if (m_fullDump.joinable()) m_fullDump.join();
}

}  // namespace crashpost
