/*
 * Builds JSON reports, signs them on the caller's thread and posts them one at a time from a
 * single worker thread. A report function joins the common members with its own, and queueReport
 * signs the body and puts it in a bounded queue that report_thread empties in order. The
 * initialized flag shares the queue's mutex and tells the worker whether an empty queue means wait
 * or finish. Init and uninit hold a second mutex throughout, taken before the report mutex, so
 * that starting and joining the thread never overlap.
 */
#include "gamelink/report/zdreport/zd_report.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "gamelink/report/client_name_tables.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/services/report_facts.h"
#include "gamelink/report/services/report_services.h"
#include "gamelink/report/zdreport/zd_report_body.h"
#include "gamelink/report/zdreport/zd_report_impl.h"
#include "outside/corekit/http.h"

namespace {

using cg::client::report::ZdBody;
namespace services = cg::client::report::services;

constexpr const char* kSource = "cg/client/report/zd_report";
// Longest single wait of the worker; after it the queue and the flag are looked at again even
// without a notification.
constexpr auto kIdleWait = std::chrono::milliseconds(16);

// The url already holds the signature computed over exactly this body, so the two must stay
// together unchanged.
struct SignedReport {
    std::string url;
    std::string body;
};

struct ZdState {
    std::mutex lifecycleMutex;  // serialises init and uninit; guards thread
    std::thread thread;

    std::mutex mutex;  // the report mutex: guards everything below
    std::condition_variable cond;
    bool initialized = false;
    bool dropLogged = false;  // the queue was full and that was logged
    std::deque<SignedReport> queue;
};

// Never destroyed: a report made while the process exits still finds it.
ZdState& state() {
    static ZdState* s = new ZdState;
    return *s;
}

// The answer may be out of date once the lock is released; where that matters, queueReport tests
// the flag again under its own lock.
bool initialized() {
    ZdState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.initialized;
}

std::string localTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's struct rather than a shared static one, so several threads can build
    // reports at once.
    localtime_r(&now, &local);
    char text[32] = {0};
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 are written as 2024-01.
    const int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // Fields out of their usual range could overflow the text: no cut one.
    if (n < 0 || n >= static_cast<int>(sizeof(text))) return std::string();
    return text;
}

// The common members; none while the module is not initialised.
ZdBody zd_report_common_fields(const char* type) {
    ZdBody common;
    // An empty body is a valid start: the caller's first own member is then written without a
    // leading comma.
    if (!initialized()) return common;
    cg::client::report::ReportFacts& facts = cg::client::report::reportFacts();
    common.add("_type_", type);
    common.add("morva_report_time", localTimeText());
    common.add("morva_version_number", facts.getVersionNumber());
    common.add("morva_device_id", facts.getDeviceId());
    common.add("morva_user_id", facts.getUserId());
    common.add("morva_process", facts.getProcessId());
    common.add("morva_net_type", std::to_string(facts.getNetType()));
    return common;
}

// Signs and queues one body. onlyWhileInitialized: dropped unless the
// module is initialised at the moment of queueing.
void queueReport(const std::string& body, bool onlyWhileInitialized) {
    // One reading of the clock serves both the signature and the url; two readings could fall in
    // different seconds and no longer match.
    const std::string ts = std::to_string(services::timeS());
    // Signed before the lock is taken, so hashing a body holds up neither the worker nor other
    // callers.
    SignedReport report{cg::client::report::zd_report_sign_url(cg::client::zdReportEndpoint(),
                                                               cg::client::zdReportSignText(), ts, body),
                        body};
    ZdState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Tested under the mutex that zd_report_uninit clears the flag with: a debug report is
        // either queued before the close and still posted, or dropped.
        if (onlyWhileInitialized && !s.initialized) return;
        // With 128 reports waiting the next one is dropped; those already queued keep their
        // places.
        if (s.queue.size() >= kZdReportQueueLimit) {
            if (!s.dropLogged)
                services::log(REPORT_LOG_WARNING, kSource, "queueReport", __LINE__,
                              "report queue is full (%zu), dropping reports", kZdReportQueueLimit);
            s.dropLogged = true;
            return;
        }
        // An accepted report arms the warning again, so the next time the queue fills up is logged
        // too.
        s.dropLogged = false;
        s.queue.push_back(std::move(report));
    }
    s.cond.notify_one();
}

void report_thread() {
    ZdState& s = state();
    for (;;) {
        SignedReport report;
        {
            // The lock covers only taking a report out. It is released before the post, so callers
            // can go on queueing while the network is slow.
            std::unique_lock<std::mutex> lock(s.mutex);
            while (s.queue.empty() && s.initialized) s.cond.wait_for(lock, kIdleWait);
            if (s.queue.empty()) return;  // closed, and everything posted
            report = std::move(s.queue.front());
            s.queue.pop_front();
        }
        char* response = nullptr;
        int responseLength = 0;
        int error = 0;
        // The report has already left the queue, so a failed post is logged and not repeated.
        if (!corekit::CGHttpRequestPost(report.url.c_str(), "Content-Type:application/json;charset=UTF-8",
                                        report.body.data(), static_cast<unsigned int>(report.body.size()),
                                        &response, responseLength, error, true, 2, 3,
                                        {corekit::kHttpIgnoredReplyMaxBytes, nullptr}))
            services::log(REPORT_LOG_ERROR, kSource, "report_thread", __LINE__,
                          "zd CGHttpRequestPost failed with curl code %d", error);
        // Reached after success and failure alike; the reply itself is not looked at.
        corekit::CGHttpFree(response);
    }
}

bool missing(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

extern "C" {

void zd_report_init() {
    ZdState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.initialized) return;
    }
    // A thread still joinable here was left by an uninit called on the report thread. Assigning a
    // new thread over a joinable one ends the process through std::terminate, so it is joined
    // first.
    if (s.thread.joinable()) s.thread.join();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Must come before the thread starts: a worker that finds the flag off and the queue empty
        // returns at once.
        s.initialized = true;
    }
    s.thread = std::thread(&report_thread);
}

void zd_report_uninit() {
    ZdState& s = state();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.initialized) return;
        s.initialized = false;
    }
    s.cond.notify_all();
    if (!s.thread.joinable()) return;
    if (s.thread.get_id() == std::this_thread::get_id()) {
        // Never joined from itself: the thread ends once the queue is empty,
        // and the next zd_report_init joins it.
        services::log(REPORT_LOG_ERROR, kSource, "zd_report_uninit", __LINE__,
                      "called on the report thread, which ends by itself");
        return;
    }
    // Blocks until the worker has posted all that is queued, so it can take as long as those posts
    // do.
    s.thread.join();
}

void zd_report_sys_info() {
    cg::client::report::ReportFacts& facts = cg::client::report::reportFacts();
    ZdBody body = zd_report_common_fields("sysinfo");
    ZdBody members;
    members.add("sys_os", facts.getOsVersion());
    members.add("sys_cpu", facts.getCpu());
    members.add("sys_mem", std::to_string(facts.getMemory()));
    members.add("sys_gpu", facts.getGpuInfo());
    members.add("sys_resolution", facts.getResolutionText());
    members.add("sys_resolution_max", facts.getMaxResolutionText());
    members.add("sys_refresh_rate", std::to_string(facts.getCurRefreshRate()));
    members.add("sys_dpi", facts.getDpi());
    members.add("sys_battery", std::to_string(facts.getPowerBattery()));
    members.add("sys_ac_line", std::to_string(facts.getPowerAcLine()));
    members.add("sys_dwm", facts.isDwmEnabled() ? "1" : "0");
    body.append(members);
    // Queued whatever the flag says, so a report made before init waits for the worker.
    queueReport(body.text(), false);
}

void zd_report_game_info(const char* gameId, const char* thread, int64_t begin, int64_t end, int64_t total) {
    // Zero is accepted for each time, and the three are not compared with one another: a total
    // that differs from end minus begin is sent as given.
    if (missing(gameId) || missing(thread) || begin < 0 || end < 0 || total < 0) {
        services::log(REPORT_LOG_INFO, kSource, "zd_report_game_info", __LINE__, "param is invalid");
        return;
    }
    ZdBody body = zd_report_common_fields("gameinfo");
    ZdBody members;
    members.add("morva_thread", thread);
    members.add("game_id", gameId);
    members.add("game_begintime", std::to_string(begin));
    members.add("game_endtime", std::to_string(end));
    members.add("game_totaltime", std::to_string(total));
    body.append(members);
    queueReport(body.text(), false);
}

void zd_report_debug_info(const char* gameId, const char* thread, const char* fileName,
                          const char* fileHash) {
    if (missing(gameId) || missing(thread) || missing(fileName) || missing(fileHash)) {
        services::log(REPORT_LOG_INFO, kSource, "zd_report_debug_info", __LINE__, "param is invalid");
        return;
    }
    // Saves building and signing a body that would be dropped; the deciding test is the one in
    // queueReport.
    if (!initialized()) return;
    ZdBody body = zd_report_common_fields("debuginfo");
    body.add("morva_thread", thread);
    body.add("game_id", gameId);
    body.add("file_name", fileName);
    body.add("file_hash", fileHash);
    queueReport(body.text(), true);
}

}  // extern "C"

namespace cg {
namespace client {
namespace report {

IZdReport* ZdReport::instance() { return ZdReportImpl::instance(); }

}  // namespace report
}  // namespace client
}  // namespace cg
