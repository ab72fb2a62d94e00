#pragma once

// What the schedule client takes from the rest of the process, in one table:
// the settings (schedule API base and test overrides) and the reporting
// calls. product() gives the program's own; tests build a table with a
// Settings object and recorders of their own.
//
// The machine facts come from the client core's InfoFactory directly; the
// user's credentials come with each request (ScheduleRequest).

#include <functional>
#include <string>

class Settings;
namespace cg::client::report {
class IReport;
}

struct ScheduleServices {
    Settings* settings = nullptr;  // not owned; must outlive the helper
    // report_error(subModule, code, subCode, message).
    std::function<void(int subModule, int code, int subCode, const std::string& message)> reportError;
    // setCommonHeader and reportCommon; not owned, never null in a table in use.
    cg::client::report::IReport* report = nullptr;
    // report_add_extra_info(key, value).
    std::function<void(const std::string& key, const std::string& value)> addExtraInfo;

    // Singleton<Settings>, report_error, LumetaReport::instance(),
    // report_add_extra_info.
    static ScheduleServices product();
};
