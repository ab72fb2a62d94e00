/*
 * Forwards GameManager's calls to the client core through one process-wide table of callable
 * entries. defaultGameManagerServices() fills the table with small lambdas around the real
 * services, and the first access stores that set. Readers get the live table by const reference,
 * so a replacement shows at their next call. ScopedGameManagerServices copies the table, lays the
 * given entries over it and puts the copy back when it is destroyed. No lock guards the entries,
 * so a replacement must not overlap with calls.
 */
#include "morvacommon/game/game_manager_services.h"

#include "gamelink/base/time.h"
#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/events/report.h"
#include "gamelink/report/zdreport/zd_report.h"
#include "morvacommon/debug/debug_helper.h"

namespace {

// Built on the first call, which C++ makes thread-safe for a local static, so code that runs
// during static initialisation can use it too.
GameManagerServices& table() {
    static GameManagerServices services = defaultGameManagerServices();
    return services;
}

// An empty entry counts as "not given" and keeps the current one. A scope can therefore replace a
// service but not clear it.
template <class F>
void take(F& into, const F& from) {
    if (from) into = from;
}

}  // namespace

GameManagerServices defaultGameManagerServices() {
    GameManagerServices s;
    // These two entries belong together: a test that replaces one should replace the other, or an
    // object would go to a factory that did not make it.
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
        // Looked up on every call, so a configuration that arrives later is noticed; until then
        // the answer is false.
        auto global = manager ? manager->getGlobalCloudConfig() : nullptr;
        return global && global->isReconnectEnable();
    };
    // The helper is fetched inside each lambda, so building the table does not create it before
    // its settings are loaded.
    s.debugEnabled = [] { return DebugHelper::instance()->isEnabled(); };
    s.debugAuto = [] { return DebugHelper::instance()->isAuto(); };
    s.debugConnected = [] { return DebugHelper::instance()->isConnected(); };
    s.debugUri = [] { return DebugHelper::instance()->uri(); };
    s.debugStartSend = [](const std::string& threadId) { DebugHelper::instance()->startSend(threadId); };
    s.debugStopSend = [] { DebugHelper::instance()->stopSend(); };
    s.debugSendEnv = [](const GameDebugEnvRecord& r) {
        auto* env = new cg::client::debug::DebuggerEnvData();
        env->set_version(r.version);
        env->set_dev_id(r.devId);
        env->set_open_id(r.openId);
        env->set_user_id(r.userId);
        env->set_session(r.session);
        env->set_process_id(r.processId);
        env->set_thread_id(r.threadId);
        env->set_game_id(r.gameId);
        env->set_proxy_ip(r.proxyIp);
        env->set_proxy_port(r.proxyPort);
        env->set_cgs_ip(r.cgsIp);
        env->set_option(r.option);
        DebugHelper::instance()->sendEnvData(env);  // takes ownership
    };
    s.debugSendPerf = [](const GameDebugPerfRecord& r) {
        auto* perf = new cg::client::debug::DebuggerPerfData();
        auto* period = perf->mutable_period();
        // The fields are matched by position, so period[3] is the round-trip time. A swapped index
        // would still compile and send wrong figures.
        period->set_pts_ets(r.period[0]);
        period->set_ets_dts(r.period[1]);
        period->set_dts_sts(r.period[2]);
        period->set_rtt(r.period[3]);
        period->set_rts_rts0(r.period[4]);
        period->set_rts0_dts0(r.period[5]);
        period->set_dts0_dts1(r.period[6]);
        period->set_dts1_pts0(r.period[7]);
        period->set_total(r.total);
        perf->set_fps(r.fps);
        perf->set_bitrate(r.bitrate);
        perf->set_cpu(r.cpu);
        perf->set_ram(r.ram);
        perf->set_handle(r.handle);
        DebugHelper::instance()->sendPerfData(perf);  // takes ownership
    };
    return s;
}

const GameManagerServices& gameManagerServices() { return table(); }

ScopedGameManagerServices::ScopedGameManagerServices(const GameManagerServices& services) : m_saved(table()) {
    GameManagerServices& t = table();
    // Each entry is listed by hand. One added to the struct also needs a line here, or its
    // replacement is silently ignored.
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
    take(t.createAudioOutput, services.createAudioOutput);
}

// Restores the whole table and not just the replaced entries, so nested scopes must end in reverse
// order.
ScopedGameManagerServices::~ScopedGameManagerServices() { table() = m_saved; }
