#include "morvacommon/game/game_manager_services.h"

#include "gamelink/base/time.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/zdreport/zd_report.h"

namespace {

GameManagerServices& table() {
    static GameManagerServices services = defaultGameManagerServices();
    return services;
}

template <class F>
void take(F& into, const F& from) {
    if (from) into = from;
}

}  // namespace

GameManagerServices defaultGameManagerServices() {
    GameManagerServices s;
    s.createProcess = [] { return cg::client::game::ProcessFactory::create(); };
    s.destroyProcess = [](cg::client::game::IProcess* p) { cg::client::game::ProcessFactory::destroy(p); };
    // The message is an argument, never the format: it may come from the server.
    s.reportError = [](int module, int code, int subCode, const std::string& msg) {
        report_error(module, code, subCode, "%s", msg.c_str());
    };
    s.report = [](const std::string& event, const std::map<std::string, std::string>& parameters) {
        cg::client::report::LumetaReport::instance()->report(event, parameters);
    };
    s.reportCommon = [](int id, int code, const std::string& data, const std::string& ext) {
        cg::client::report::LumetaReport::instance()->reportCommon(id, code, data, ext);
    };
    s.reportGameInfo = [](const std::string& gameId, const std::string& thread, int64_t begin, int64_t end,
                          int64_t total) {
        cg::client::report::ZdReport::instance()->reportGameInfo(gameId.c_str(), thread.c_str(), begin, end,
                                                                 total);
    };
    s.nowMs = [] { return time_ms(); };
    s.reconnectEnabled = [] {
        auto manager = cg::client::config::CloudConfigManager::getInstance();
        auto global = manager ? manager->getGlobalCloudConfig() : nullptr;
        return global && global->isReconnectEnable();
    };
    return s;
}

const GameManagerServices& gameManagerServices() { return table(); }

ScopedGameManagerServices::ScopedGameManagerServices(const GameManagerServices& services) : m_saved(table()) {
    GameManagerServices& t = table();
    take(t.createProcess, services.createProcess);
    take(t.destroyProcess, services.destroyProcess);
    take(t.reportError, services.reportError);
    take(t.report, services.report);
    take(t.reportCommon, services.reportCommon);
    take(t.reportGameInfo, services.reportGameInfo);
    take(t.nowMs, services.nowMs);
    take(t.reconnectEnabled, services.reconnectEnabled);
    take(t.debugEnabled, services.debugEnabled);
    take(t.debugAuto, services.debugAuto);
    take(t.debugConnected, services.debugConnected);
    take(t.debugUri, services.debugUri);
    take(t.debugStartSend, services.debugStartSend);
    take(t.debugStopSend, services.debugStopSend);
    take(t.debugSendEnv, services.debugSendEnv);
    take(t.debugSendPerf, services.debugSendPerf);
}

ScopedGameManagerServices::~ScopedGameManagerServices() { table() = m_saved; }
