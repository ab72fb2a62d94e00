/*
 * Passes errors and connection facts of the client to two outlets: the CfVaultRpt reporter with
 * its shared header, and the event queue behind LumetaReport. report_error formats its message
 * once and feeds both, while report_reconnect only queues an event. report_init must come first,
 * since until then those two do nothing and report_refresh returns -1. LumetaReport has its own
 * opening, which is not done here, and it drops events while closed.
 */
#include "gamelink/report/events/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/services/report_facts.h"
#include "gamelink/report/services/report_services.h"
#include "outside/statsrelay/statsrelay.h"

namespace {

namespace services = cg::client::report::services;

// initialized is atomic because the reporting functions read it without a lock. Where both mutexes
// are needed, lifecycleMutex is taken first, as report_init does through report_refresh.
struct ReportState {
    std::mutex lifecycleMutex;  // serialises report_init and report_uninit
    std::atomic<bool> initialized{false};
    bool logStopped = false;  // guarded by lifecycleMutex
    std::mutex headerMutex;   // guards every call that adds to the reporter's header
};

ReportState& state() {
    static ReportState* s = new ReportState;
    return *s;
}

// The caller must hold headerMutex.
void addHeader(const char* key, const std::string& value) { CfVaultRpt_AddHeadKV_STRING(key, value.c_str()); }

}  // namespace

extern "C" {

int report_init(const char* reporter) {
    ReportState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    // A repeated call also returns 0, but its reporter is ignored.
    if (s.initialized) return 0;
    CfVaultRpt_SetReporter(reporter);
    CfVaultRpt_SetHeadVer(1);
    CfVaultRpt_SetInterval(20000);
    CfVaultRpt_SetMaxCacheCnt(1024);
    CfVaultRpt_Initialize();
    // Must be true before report_refresh below, which otherwise returns -1 and leaves the header
    // unfilled.
    s.initialized = true;
    services::logSetInitialized(true);
    report_refresh();
    services::logInit();
    return 0;
}

void report_uninit() {
    ReportState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    if (!s.initialized) return;
    // logStopped is never reset, so logStop runs at most once per process, even if the module is
    // opened and closed again.
    if (!s.logStopped) {
        s.logStopped = true;
        services::logStop();
    }
    CfVaultRpt_Finalize();
    s.initialized = false;
    services::logSetInitialized(false);
}

// Must not take lifecycleMutex: report_init calls it with that mutex held, and a std::mutex cannot
// be locked twice by one thread.
int report_refresh() {
    ReportState& s = state();
    if (!s.initialized) return -1;
    cg::client::report::ReportFacts& facts = cg::client::report::reportFacts();
    std::lock_guard<std::mutex> lock(s.headerMutex);
    addHeader("client_ver", facts.getVersionNumber());
    addHeader("device_id", facts.getDeviceId());
    addHeader("os", facts.getOsVersion());
    addHeader("process_id", facts.getProcessId());
    addHeader("user_id", facts.getUserId());
    return 0;
}

void report_set_game_info(const char* processId, const char* threadId) {
    const char* process = processId ? processId : "";
    const char* thread = threadId ? threadId : "";
    services::logSetGameInfo(process, thread);
    ReportState& s = state();
    std::lock_guard<std::mutex> lock(s.headerMutex);
    // Uses the same "process_id" key as report_refresh, and does so whether or not the module is
    // open.
    CfVaultRpt_AddHeadKV_STRING("process_id", process);
    CfVaultRpt_AddHeadKV_STRING("thread_id", thread);
}

void report_add_extra_info(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) return;
    ReportState& s = state();
    std::lock_guard<std::mutex> lock(s.headerMutex);
    CfVaultRpt_AddHeadKV_STRING(key, value);
}

void report_error(int subModule, int code, int subCode, const char* format, ...) {
    if (!state().initialized || format == nullptr) return;
    char message[1024] = {0};
    va_list args;
    va_start(args, format);
    // Cuts a longer message to 1023 characters and always ends it with a zero.
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The finished message goes through "%s", so a percent sign that came in with an argument is
    // not formatted a second time.
    CfVaultErrRpt(services::timeS(), cg::client::kModuleClient, subModule, code, subCode, "%s", message);
    cg::client::report::LumetaReport::instance()->reportErrorCode(cg::client::kModuleClient, subModule, code,
                                                                  subCode, message);
}

void report_reconnect(int result, int tryCount, int64_t elapsedTime, int disconnectCode,
                      int disconnectSubCode, int reconnectCode, int reconnectSubCode, const char* format,
                      ...) {
    if (!state().initialized || format == nullptr) return;
    char message[2048] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // The map sorts the pairs by key, so the event starts with "disconnect_code" and ends with
    // "try_count", whatever the order written here.
    cg::client::report::LumetaReport::instance()->report(
        "EVENT_RECONNECT", {{"result", std::to_string(result)},
                            {"try_count", std::to_string(tryCount)},
                            {"elapsed_time", std::to_string(elapsedTime)},
                            {"disconnect_code", std::to_string(disconnectCode)},
                            {"disconnect_sub_code", std::to_string(disconnectSubCode)},
                            {"reconnect_code", std::to_string(reconnectCode)},
                            {"reconnect_sub_code", std::to_string(reconnectSubCode)},
                            {"message", message}});
}

}  // extern "C"
