/*
 * Connects the report modules to the core log, the process clock and the log module, and supplies
 * the facts that reports are filled from. The facts come through one process-wide atomic pointer:
 * reportFacts() returns the object set last, or a built-in default while the pointer is null. The
 * default takes the user ids from a snapshot requested on each call and keeps no copy of its own.
 */
#include "gamelink/report/services/report_services.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "gamelink/base/core_services.h"
#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/report/report_log_internal.h"
#include "gamelink/report/services/report_facts.h"
#include "gamelink/user/user_internal.h"

namespace cg {
namespace client {
namespace report {

namespace {

std::atomic<ReportFacts*> g_facts{nullptr};

}  // namespace

namespace services {

void log(int level, const char* file, const char* function, int line, const char* format, ...) {
    char message[1024] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The finished text is passed through "%s", so a percent sign in it is not read as a format a
    // second time.
    base::coreLog(level, file, function, line, "%s", message);
}

int64_t timeMs() { return base::coreTimeMs(); }
// Integer division drops the fraction: 1999999 microseconds give 1.
int64_t timeS() { return base::coreTimeUs() / 1000000; }
void setTimeBaseNs(int64_t ns) { ::time_base_ns_set(ns); }

void logSetInitialized(bool initialized) { gamelink::report::report_log_set_initialized(initialized); }
void logInit() { gamelink::report::report_log_init(); }
void logStop() { gamelink::report::report_log_stop(); }
void logSetGameInfo(const char* processId, const char* threadId) {
    gamelink::report::report_log_set_game_info(processId, threadId);
}

}  // namespace services

std::string DefaultReportFacts::getUserId() {
    return cg::client::user_internal::UserInternalFactory::instance()->snapshot().userId;
}
std::string DefaultReportFacts::getOpenId() {
    return cg::client::user_internal::UserInternalFactory::instance()->snapshot().openId;
}
std::string DefaultReportFacts::getVersionNumber() { return ::version_number_get(); }
std::string DefaultReportFacts::getVersionChannel() { return ::version_channel_get(); }
std::string DefaultReportFacts::getProductName() { return ::version_product_get(); }

// Only the pointer is stored, so the object has to outlive its use; null brings the defaults back.
void setReportFacts(ReportFacts* facts) { g_facts = facts; }

ReportFacts& reportFacts() {
    // Built once and never deleted, so the returned reference also holds while the process exits.
    static DefaultReportFacts* defaults = new DefaultReportFacts;
    ReportFacts* facts = g_facts.load();
    return facts ? *facts : *defaults;
}

}  // namespace report
}  // namespace client
}  // namespace cg
