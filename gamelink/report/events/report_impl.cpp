/*
 * Turns the analytics operations into calls of the lumeta library. The error code, common, system
 * and router events are put together as key-value maps and handed to report, which encodes the map
 * into one text and queues it under the lock; reportRaw queues a bare event name. Since report
 * takes the non-recursive mutex itself, the methods built on it must call it without holding the
 * lock.
 */
#include "gamelink/report/events/report_impl.h"

#include "outside/lumeta/lumeta_pipeline.h"
#include "gamelink/report/services/report_facts.h"

namespace cg {
namespace client {
namespace report {

void ReportImpl::init(int64_t serverTimeMs) { lumeta_report_init(serverTimeMs); }

void ReportImpl::setGameId(const std::string& gameId) { lumeta_set_game_id(gameId.c_str()); }

// Pairs with an empty key or value stop here, so this method cannot blank a header that was set
// before.
void ReportImpl::setCommonHeader(const std::string& key, const std::string& value) {
    if (key.empty() || value.empty()) return;
    lumeta_set_common_header(key.c_str(), value.c_str());
}

// Joins the pairs in the map's key order: a = "1 2" and b = "x&y" become a=1+2&b=x%26y. The text
// is built before the lock is taken, so concurrent callers wait only for the lumeta call.
void ReportImpl::report(const std::string& event, const std::map<std::string, std::string>& parameters) {
    // Each key and value is encoded, so none can split into pairs of its own.
    std::string text;
    for (const auto& [key, value] : parameters) {
        if (!text.empty()) text += '&';
        text += lumeta::urlEncode(key);
        text += '=';
        text += lumeta::urlEncode(value);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    lumeta_report(event.c_str(), text.c_str());
}

// Passes null in place of a parameter text, where report with an empty map passes an empty string.
void ReportImpl::reportRaw(const std::string& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    lumeta_report(event.c_str(), nullptr);
}

void ReportImpl::reportCommon(int eventId, int eventCode, const std::string& data, const std::string& ext) {
    report("EVENT_COMMON", {{"morva_event_id", std::to_string(eventId)},
                            {"morva_event_code", std::to_string(eventCode)},
                            {"morva_event_data", data},
                            {"morva_event_ext", ext}});
}

void ReportImpl::reportErrorCode(int module, int subModule, int code, int subCode,
                                 const std::string& message) {
    report("EVENT_ERROR_CODE", {{"module", std::to_string(module)},
                                {"sub_module", std::to_string(subModule)},
                                {"code", std::to_string(code)},
                                {"sub_code", std::to_string(subCode)},
                                {"message", message}});
}

// Numbers go out as decimal text; a version of "Debian 12" with 64 bits becomes "Debian 12 64bit".
void ReportImpl::reportSysInfo() {
    ReportFacts& facts = reportFacts();
    report("EVENT_SYSINFO",
           {{"sys_os", facts.getOsVersion() + " " + std::to_string(facts.getOsBit()) + "bit"},
            {"sys_gpu", facts.getGpuInfo()},
            {"sys_cpu", facts.getCpu()},
            {"sys_mem", std::to_string(facts.getMemory())},
            {"sys_resolution", facts.getResolutionText()},
            {"sys_resolution_max", facts.getMaxResolutionText()},
            {"sys_refresh_rate", std::to_string(facts.getCurRefreshRate())},
            {"sys_dpi", facts.getDpi()},
            {"sys_battery", std::to_string(facts.getPowerBattery())},
            {"sys_ac_line", std::to_string(facts.getPowerAcLine())},
            {"sys_dwm", facts.isDwmEnabled() ? "1" : "0"}});
}

// Sends one event per router point and none when there are no points. report locks for each event
// separately, so events of other threads may come between them.
void ReportImpl::reportRouterInfo() {
    RouterInfoMap points;
    reportFacts().copyRouterInfo(points);
    for (const auto& [address, properties] : points) {
        // Each point's event carries only its own properties.
        std::map<std::string, std::string> parameters{{"MAC", address}};
        for (const auto& [name, value] : properties) parameters[name] = value;
        report("EVENT_ROUTERINFO", parameters);
    }
}

void ReportImpl::uninit() { lumeta_report_uninit(); }

}  // namespace report
}  // namespace client
}  // namespace cg
