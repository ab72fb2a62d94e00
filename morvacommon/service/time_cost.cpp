/*
 * Turns the stamped times into the parameter map of one event and sends it. The map is built
 * afresh from the record at each call, and the receiver is picked at that moment, so the shared
 * LumetaReport is asked for only when a null report has something to send.
 */
#include "morvacommon/service/time_cost.h"

#include "gamelink/report/events/lumeta_report.h"

TimeCost::TimeCost(cg::client::report::IReport* report) : m_report(report) {}

std::map<std::string, std::string> TimeCost::timeCostParameters(bool hasError) const {
    static const char* const keys[kStepCount] = {"time_startup", "time_login", "time_envcheck",
                                                 "time_nettest", "time_queue", "time_gamestartup"};
    std::map<std::string, std::string> parameters;
    int64_t total = 0;
    for (int step = 0; step < kStepCount; ++step) {
        // The start-up always counts; step n counts once the road reached n.
        int64_t duration = 0;
        const Span& span = m_times[step];
        // A missing or cleared stamp gives 0 here instead of a huge or negative span, so the total
        // stays the sum of the six durations sent.
        if ((step == kStartup || m_step >= step) && span.begin > 0 && span.end > span.begin) {
            duration = span.end - span.begin;
        }
        total += duration;
        // Written for zero durations too, so the event carries the same keys however far the road
        // came.
        parameters[keys[step]] = std::to_string(duration);
    }
    parameters["game_id"] = m_gameId;
    parameters["client_step"] = std::to_string(m_step);
    parameters["client_has_error"] = hasError ? "1" : "0";
    parameters["time_total"] = std::to_string(total);
    parameters["state_envcheck"] = m_envCheckPassed ? "0" : "1";
    parameters["state_nettest"] = std::to_string(m_netTestState);
    return parameters;
}

void TimeCost::reportTimeCostBeforeGame(bool hasError) {
    cg::client::report::IReport* report =
        m_report != nullptr ? m_report : cg::client::report::LumetaReport::instance();
    report->report("EVENT_CLIENT_TIMECOST_BEFORE_GAME", timeCostParameters(hasError));
}
