#include "gamelink/env/nettest/network_mgr.h"

#include "gamelink/report/report_log.h"

namespace cg {
namespace client {
namespace env {

namespace {
void addSample(uint32_t v, uint32_t triple[3], uint32_t& sum, uint32_t& count) {
    ++count;
    sum += v;
    if (triple[0] == 0 || v > triple[0]) triple[0] = v;
    if (triple[1] == 0 || v < triple[1]) triple[1] = v;
}
}  // namespace

CNetworkMgr::~CNetworkMgr() { uninit(); }

bool CNetworkMgr::init(const std::string& host, uint16_t port, INetworNotifyHandler* target) {
    if (host.empty() || !target) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::init", "invalid param");
        return false;
    }
    if (m_initialised) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::init", "already init.");
        return false;
    }
    m_host = host;
    m_target = target;
    m_port = port;
    CreateMessageWindow();
    if (!m_oBandwidthTester.Init(host, port, this)) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::init", "m_oBandwidthTester Init Failed.");
        return false;
    }
    if (!m_oLatencyTester.Init(host, port, this)) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::init", "m_oLatencyTester Init Failed.");
        return false;
    }
    m_initialised = true;
    return true;
}

void CNetworkMgr::uninit() {
    m_oBandwidthTester.DestroyMessageWindow();
    m_oBandwidthTester.StopProcedure();
    m_oBandwidthTester.ClearHandler();
    m_oLatencyTester.Stop();
    m_oLatencyTester.Clear();
    DestroyMessageWindow();
    m_initialised = false;
}

bool CNetworkMgr::startBandwidthTest() {
    m_oBandwidthTester.PostStart();
    return true;
}

void CNetworkMgr::stopBandwidthTest() { m_oBandwidthTester.PostStop(); }

bool CNetworkMgr::startLatencyTest() { return m_oLatencyTester.Start(); }

void CNetworkMgr::stopLatencyTest() { m_oLatencyTester.Stop(); }

void CNetworkMgr::onDownloadSpeed(uint32_t bytesPerMs) {
    uint32_t v = bytesPerMs * 8000u;  // bit/s; wraps above 4294967295
    addSample(v, m_download.triple, m_download.sum, m_download.count);
    GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::onDownloadSpeed",
                 "download speed. Current= %dbps, Max= %dbps,Min=%dbps", static_cast<int>(v),
                 static_cast<int>(m_download.triple[0]), static_cast<int>(m_download.triple[1]));
}

void CNetworkMgr::onDownloadFinished() {
    if (m_download.count > 0) m_download.triple[2] = m_download.sum / m_download.count;
    GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::onDownloadFinished",
                 "download speed. Max= %dbps,Min=%dbps,Average=%dbps", static_cast<int>(m_download.triple[0]),
                 static_cast<int>(m_download.triple[1]), static_cast<int>(m_download.triple[2]));
    PostWindowMessage(kNetNotifyDownload);
}

void CNetworkMgr::onUploadSpeed(uint32_t bytesPerMs) {
    uint32_t v = bytesPerMs * 8000u;
    addSample(v, m_upload.triple, m_upload.sum, m_upload.count);
}

void CNetworkMgr::onUploadFinished() {
    if (m_upload.count > 0) m_upload.triple[2] = m_upload.sum / m_upload.count;
    PostWindowMessage(kNetNotifyUpload);
}

void CNetworkMgr::onLatency(int64_t latencyMs) {
    uint32_t low = static_cast<uint32_t>(latencyMs);
    bool high = (static_cast<uint64_t>(latencyMs) >> 32) != 0;
    m_latency.sum += low;
    ++m_latency.count;
    if (m_latency.triple[0] == 0 || high || low > m_latency.triple[0]) m_latency.triple[0] = low;
    if (m_latency.triple[1] == 0 || (!high && low < m_latency.triple[1])) m_latency.triple[1] = low;
    GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::onLatency", "latency.Current=%dms Max= %dms,Min=%dms",
                 static_cast<int>(low), static_cast<int>(m_latency.triple[0]),
                 static_cast<int>(m_latency.triple[1]));
}

void CNetworkMgr::onFinished() {
    if (m_latency.count > 0) m_latency.triple[2] = m_latency.sum / m_latency.count;
    GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkMgr::onFinished", "latency. Max= %dms,Min=%dms,Average=%dms",
                 static_cast<int>(m_latency.triple[0]), static_cast<int>(m_latency.triple[1]),
                 static_cast<int>(m_latency.triple[2]));
    PostWindowMessage(kNetNotifyLatency);
}

long CNetworkMgr::OnWindowMessage(unsigned int message, uintptr_t, intptr_t) {
    if (message < 2024 || message > 3029 || !m_target) return 0;
    if (message == kNetNotifyDownload) m_target->OnHandleNetworkNotify(kNetNotifyDownload, m_download.triple);
    if (message == kNetNotifyUpload) m_target->OnHandleNetworkNotify(kNetNotifyUpload, m_upload.triple);
    if (message == kNetNotifyLatency) m_target->OnHandleNetworkNotify(kNetNotifyLatency, m_latency.triple);
    return 1;
}

}  // namespace env
}  // namespace client
}  // namespace cg
