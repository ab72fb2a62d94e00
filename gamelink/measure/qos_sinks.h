#pragma once

// Where the QoS monitor and its analyzers send what they find. The default
// set goes to the system event reporter (CfVaultRpt_Report), the analytics
// events (lumeta_report), the core's error report (report_error), the
// version record and the client clock; tests hand in their own.

#include <cstdint>
#include <functional>
#include <string>

#include "outside/statsrelay/statsrelay.h"

namespace cg::client::game {

struct QoSSinks {
    // One event to the system event reporter; the result is ignored.
    std::function<int(const CfVaultRptNameSpace::CfVaultRptEvent*)> report;
    // One analytics event with its parameter text.
    std::function<void(const char* event, const char* parameters)> analytics;
    // An error of the client core (module 4): sub-module, code, sub-code, text.
    std::function<void(int subModule, int code, int subCode, const char* message)> error;
    // version name + " " + version number.
    std::function<std::string()> clientVersion;
    // Seconds of the client clock.
    std::function<int64_t()> timeS;
};

QoSSinks defaultQoSSinks();

}  // namespace cg::client::game
