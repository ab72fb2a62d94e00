#include "gamelink/report/services/report_services.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "gamelink/report/services/report_facts.h"

// Defined by the build when the client core's base, user and log modules
// are linked with the report modules.
#if defined(GAMELINK_REPORT_CORE_LINKED)
#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/report_log_internal.h"
#include "gamelink/user/user_internal.h"
#endif

namespace cg {
namespace client {
namespace report {

namespace {

std::atomic<services::LogTap> g_tap{nullptr};
std::atomic<ReportFacts*> g_facts{nullptr};

#if !defined(GAMELINK_REPORT_CORE_LINKED)
std::atomic<int64_t> g_timeBaseNs{0};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
#endif

}  // namespace

namespace services {

void log(int level, const char* file, const char* function, int line, const char* format, ...) {
    char message[1024] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (LogTap tap = g_tap.load()) tap(level, file, function, message);
#if defined(GAMELINK_REPORT_CORE_LINKED)
    ::report_log(level, file, function, line, "%s", message);
#else
    (void)line;
#endif
}

void setLogTap(LogTap tap) { g_tap = tap; }

#if defined(GAMELINK_REPORT_CORE_LINKED)

int64_t timeMs() { return ::time_ms(); }
int64_t timeS() { return ::time_s(); }
void setTimeBaseNs(int64_t ns) { ::time_base_ns_set(ns); }

void logSetInitialized(bool initialized) { gamelink::report::report_log_set_initialized(initialized); }
void logInit() { gamelink::report::report_log_init(); }
void logStop() { gamelink::report::report_log_stop(); }
void logSetGameInfo(const char* processId, const char* threadId) {
    gamelink::report::report_log_set_game_info(processId, threadId);
}

#else

int64_t timeMs() { return (steadyNs() + g_timeBaseNs.load()) / 1000000; }
int64_t timeS() { return (steadyNs() + g_timeBaseNs.load()) / 1000000000; }
void setTimeBaseNs(int64_t ns) {
    if (ns > 0) g_timeBaseNs = ns - steadyNs();
}

void logSetInitialized(bool) {}
void logInit() {}
void logStop() {}
void logSetGameInfo(const char*, const char*) {}

#endif

}  // namespace services

#if defined(GAMELINK_REPORT_CORE_LINKED)

std::string DefaultReportFacts::getUserId() {
    return cg::client::user_internal::UserInternalFactory::instance()->snapshot().userId;
}
std::string DefaultReportFacts::getOpenId() {
    return cg::client::user_internal::UserInternalFactory::instance()->snapshot().openId;
}
std::string DefaultReportFacts::getVersionNumber() { return ::version_number_get(); }
std::string DefaultReportFacts::getVersionChannel() { return ::version_channel_get(); }
std::string DefaultReportFacts::getProductName() { return ::version_product_get(); }

#else

std::string DefaultReportFacts::getUserId() { return std::string(); }
std::string DefaultReportFacts::getOpenId() { return std::string(); }
std::string DefaultReportFacts::getVersionNumber() { return std::string(); }
std::string DefaultReportFacts::getVersionChannel() { return std::string(); }
std::string DefaultReportFacts::getProductName() { return std::string(); }

#endif

void setReportFacts(ReportFacts* facts) { g_facts = facts; }

ReportFacts& reportFacts() {
    static DefaultReportFacts* defaults = new DefaultReportFacts;
    ReportFacts* facts = g_facts.load();
    return facts ? *facts : *defaults;
}

}  // namespace report
}  // namespace client
}  // namespace cg
