/*
 * Builds the schedule client's table from the process-wide settings and reporting objects, passed
 * as unowned pointers.
 */
#include "morvacommon/schedule/schedule_services.h"

#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "morvacommon/setting/settings.h"

ScheduleServices ScheduleServices::product() {
    ScheduleServices services;
    services.settings = Singleton<Settings>::instance();
    // The text goes in as an argument of "%s", so a '%' inside it is not read as a format.
    services.reportError = [](int subModule, int code, int subCode, const std::string& message) {
        report_error(subModule, code, subCode, "%s", message.c_str());
    };
    services.report = cg::client::report::LumetaReport::instance();
    services.addExtraInfo = [](const std::string& key, const std::string& value) {
        report_add_extra_info(key.c_str(), value.c_str());
    };
    return services;
}
