#pragma once

// What the player's UI states take from the rest of the process, with one
// way in: stateServices(). Its fields start as the program's own (set on
// first use): corekit::IsNetworkOK, report_error, LumetaReport, the
// TimeCost and MaintainService singletons and QCoreApplication::arguments.
// Tests replace fields and put them back (ScopedStateServices,
// ui_state_test_support.h).
//
// Threads: the player's main thread only.

#include <QStringList>

#include <functional>
#include <string>

class TimeCost;
class MaintainService;
namespace cg::client::report {
class IReport;
}

struct StateServices {
    std::function<bool()> isNetworkOk;
    // report_error(subModule, code, subCode, message).
    std::function<void(int subModule, int code, int subCode, const std::string& message)> reportError;
    cg::client::report::IReport* report = nullptr;  // not owned
    TimeCost* timeCost = nullptr;                   // not owned
    MaintainService* maintain = nullptr;            // not owned
    // The program's command line (QCoreApplication::arguments).
    std::function<QStringList()> arguments;

    static StateServices product();
};

StateServices& stateServices();

// The code line every error page shows: "错误码[<module>-<code>-<subCode>]".
std::string errorCodeLine(int module, int code, int subCode);
