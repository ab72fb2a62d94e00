#pragma once

// What the player's start-up takes from elsewhere and a test may replace:
// the machine's device type, the report module's opening and closing, the
// two report clients, the log hook, and the state factory. product() gives
// the program's own: InfoFactory's device type, report_init and
// report_uninit, LumetaReport and ZdReport, DebugHelper's log hook and the
// program's state factory (MvgameStateFactory: the shared states and login).

#include "player/states/ui_state_manager.h"

#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/report/zdreport/zd_report.h"

#include <functional>

struct MorvaServices {
    std::function<int()> deviceType;
    std::function<int(const char* reporter)> reportInit;
    std::function<void()> reportUninit;
    cg::client::report::IReport* report = nullptr;      // not owned
    cg::client::report::IZdReport* zdReport = nullptr;  // not owned
    report_log_hook logHook = nullptr;
    CUIStateManager::FactoryMaker stateFactory;  // empty: CUIStateFactory

    static MorvaServices product();
};
