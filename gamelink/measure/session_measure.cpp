/*
 * Ties one session's measurements together. open turns the last network test result and the stored
 * settings into the launch settings, then starts the QoS monitor and registers the frame
 * listeners. The controller comes from open and the analyser from initValidFps; close frees both,
 * so the per-frame methods check for them first. The last proposal and the last refresh slot are
 * kept here because callers are told of changes, not of states.
 */
#include "gamelink/measure/session_measure.h"

#include "gamelink/cloudconfig/cloud_config.h"
#include "gamelink/env/info.h"
#include "gamelink/report/report_log.h"
#include "outside/configvault/storage.h"

namespace cg::client::game {

SessionMeasure::SessionMeasure(cg::sys::config::IStorage* storage,
                               std::shared_ptr<cg::client::config::IGlobalCloudConfig> global,
                               PerfDataProvider* perf, IMeasureClock* clock, QoSSinks sinks)
    : m_storage(storage),
      m_global(std::move(global)),
      m_perf(perf),
      m_clock(clock),
      m_monitor(clock, std::move(sinks)) {}

SessionMeasure::~SessionMeasure() { close(); }

std::unique_ptr<SessionMeasure> SessionMeasure::create() {
    auto measure = std::make_unique<SessionMeasure>(
        cg::sys::config::StorageFactory::instance(),
        cg::client::config::CloudConfigManager::getInstance()->getGlobalCloudConfig(),
        PerfDataProvider::instance());
    // Set only here: an object built through the constructor takes its QoS identity from the open
    // arguments alone.
    measure->m_machineFacts = true;
    return measure;
}

void SessionMeasure::setNetTestResult(int64_t downloadBitsPerSec, int64_t uploadBitsPerSec,
                                      int64_t latencyMs) {
    const NetworkFigures f = netTestResult(downloadBitsPerSec, uploadBitsPerSec, latencyMs);
    m_measuredDownload.store(f.download);
    m_measuredUpload.store(f.upload);
    m_measuredLatency.store(f.latency);
}

NetworkSettings SessionMeasure::open(const SessionMeasureOpen& args) {
    const NetworkFigures measured{m_measuredDownload.load(), m_measuredUpload.load(),
                                  m_measuredLatency.load()};
    const auto limits = gameBitrateLimits(args.gameId.c_str());
    const NetworkSettings settings =
        loadNetworkSettings(m_storage, measured, args.width, args.height, args.fps, args.launchMode,
                            args.launchParam, limits ? &*limits : nullptr);
    m_effective = settings.effective;

    // Identity and cycles are filled in before start, so the monitor's threads begin with this
    // session's values.
    m_monitor.identity =
        QoSIdentity{args.clientAddress, args.proxyAddress, args.gameServerAddress, args.processId,
                    args.threadId,      args.gameId,       args.clientNetType};
    if (m_machineFacts) {
        if (auto* info = cg::client::env::InfoFactory::instance()) {
            const char* ip = info->getNetAdapterIp();
            const char* pid = info->getProcessId();
            // A std::string must not be built from a null pointer, so a missing fact becomes an
            // empty string.
            m_monitor.identity.clientIp = ip ? ip : "";
            m_monitor.identity.processId = pid ? pid : "";
            m_monitor.identity.clientNetType = std::to_string(info->getNetType());
        }
    }
    if (auto v = qosCycleSetting(m_storage, "QoS:AnalyzeCycle")) m_monitor.analyzeCycleMs = *v;
    if (auto v = qosCycleSetting(m_storage, "QoS:RptCycle")) m_monitor.reportCycleMs = *v;
    m_monitor.start();

    m_afr = std::make_unique<AdaptFrameRateController>(settings.fps, args.deviceId, args.gameId, m_global);
    // Forgets the last session's proposal; otherwise a session that ended on 30 would swallow a
    // first proposal of 30 in the next one.
    m_lastProposal.store(0);
    m_lastSlot = -1;

    // The hub tells a listener added twice twice; an open without a close
    // between must not count every frame double.
    auto& hub = FrameInfoManager::instance();
    if (m_perf) {
        hub.removeListener(m_perf);
        hub.addListener(m_perf);
    }
    hub.removeListener(&m_monitor);
    hub.addListener(&m_monitor);
    return settings;
}

bool SessionMeasure::initValidFps(const std::string& deviceId, int window,
                                  std::unique_ptr<morva::platform::IVBlankSource> source) {
    m_validFps = std::make_unique<ValidFpsAnalyzer>(window, m_clock);
    m_validFps->setEnabled(ValidFpsAnalyzer::get_valid_cloud_switch(m_global.get(), deviceId));
    // The disabled analyser is kept but gets no source and no thread; refreshIntervalFlag then
    // returns 0.
    if (!m_validFps->enabled()) return true;
    m_validFps->setRasterStatus(source ? std::move(source) : morva::platform::openSystemVBlank());
    m_validFps->launch();
    return true;
}

void SessionMeasure::close() {
    // The hub holds a plain pointer to m_monitor, a member of this object, so it must be dropped
    // before the object goes away.
    FrameInfoManager::instance().clearListeners();
    // The session's close shuts its transport down without a close notice,
    // which would leave the provider's update thread running.
    if (m_perf) m_perf->stopUpdate();
    m_monitor.stop();
    if (m_validFps) m_validFps->stop();
    m_validFps.reset();
    m_afr.reset();
}

int SessionMeasure::checkAdaptFrameRate(_frame_info_t* record) {
    if (!m_afr) return 0;
    const int p = m_afr->computeFrameRate(record);
    // exchange stores and compares in one step: proposals 30, 30, 40 return 30, 0, 40.
    if (p == m_lastProposal.exchange(p)) return 0;
    return p;
}

void SessionMeasure::setDecodeDuration(int64_t ms) {
    if (m_afr) m_afr->setDecodeDuration(ms);
}

uint8_t SessionMeasure::refreshIntervalFlag() {
    if (!m_validFps || !m_validFps->enabled()) return 0;
    const int64_t now = m_clock->nowUs();
    const int64_t v = m_validFps->latestVBlankUs();
    const int r = m_validFps->validFrameRate();
    // Covers both a missing blank and the class -1, and keeps the division below from dividing by
    // zero.
    if (v == 0 || r <= 0) return 0;
    // Counts whole refresh intervals since the latest blank. At 30 an interval is 33333 us, so
    // frames 40000 and 50000 us after the blank share slot 1 and the second gets 0. A blank stored
    // just after the clock was read gives a small negative difference, which truncates to slot 0.
    const int64_t slot = (now - v) / (1000000 / r);
    const uint8_t flag = slot != m_lastSlot ? 1 : 0;
    m_lastSlot = slot;
    return flag;
}

}  // namespace cg::client::game
