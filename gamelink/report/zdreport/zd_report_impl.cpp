/*
 * Passes each call of the interface straight to the matching C function, so callers of either kind
 * share one queue, one flag and one worker thread, and the same rules on arguments and order apply
 * to both.
 */
#include "gamelink/report/zdreport/zd_report_impl.h"

namespace cg {
namespace client {
namespace report {

void ZdReportImpl::init() { zd_report_init(); }

void ZdReportImpl::uninit() { zd_report_uninit(); }

void ZdReportImpl::reportSysInfo() { zd_report_sys_info(); }

void ZdReportImpl::reportGameInfo(const char* gameId, const char* thread, int64_t begin, int64_t end,
                                  int64_t total) {
    zd_report_game_info(gameId, thread, begin, end, total);
}

void ZdReportImpl::reportDebugInfo(const char* gameId, const char* thread, const char* fileName,
                                   const char* fileHash) {
    zd_report_debug_info(gameId, thread, fileName, fileHash);
}

}  // namespace report
}  // namespace client
}  // namespace cg
