/*
 * Binds each sink to the process-wide reporting, version or clock function behind it.
 */
#include "gamelink/measure/qos_sinks.h"

#include "gamelink/base/time.h"
#include "gamelink/base/version.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"

namespace cg::client::game {

QoSSinks defaultQoSSinks() {
    QoSSinks s;
    s.report = [](const CfVaultRptNameSpace::CfVaultRptEvent* e) { return CfVaultRpt_Report(e); };
    s.analytics = [](const char* event, const char* parameters) { lumeta_report(event, parameters); };
    s.error = [](int subModule, int code, int subCode, const char* message) {
        // The message goes in as an argument, not as the format, so a percent sign in it is
        // printed as it stands.
        report_error(subModule, code, subCode, "%s", message);
    };
    s.clientVersion = [] { return std::string(version_name_get()) + " " + version_number_get(); };
    s.timeS = [] { return time_s(); };
    return s;
}

}  // namespace cg::client::game
