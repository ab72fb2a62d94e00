/*
 * Fills the table of process services the UI states use and hands out one shared, changeable
 * instance of it, so a replaced field is seen by every later caller.
 */
#include "player/states/state_services.h"

#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "morvacommon/service/maintain_service.h"
#include "morvacommon/service/time_cost.h"
#include "outside/corekit/network_state.h"

#include <QCoreApplication>

StateServices StateServices::product() {
    StateServices s;
    s.isNetworkOk = [] { return corekit::IsNetworkOK(); };
    s.reportError = [](int subModule, int code, int subCode, const std::string& message) {
        // Passing the message through "%s" keeps a percent sign in it from being read as a format.
        report_error(subModule, code, subCode, "%s", message.c_str());
    };
    s.report = cg::client::report::LumetaReport::instance();
    s.timeCost = Singleton<TimeCost>::instance();
    s.maintain = Singleton<MaintainService>::instance();
    s.arguments = [] { return QCoreApplication::arguments(); };
    return s;
}

StateServices& stateServices() {
    static StateServices services = StateServices::product();
    return services;
}

// For example, 1, 103 and 0 give "错误码[1-103-0]".
std::string errorCodeLine(int module, int code, int subCode) {
    return "错误码[" + std::to_string(module) + "-" + std::to_string(code) + "-" + std::to_string(subCode) +
           "]";
}
