/*
 * Folds the samples of two engines into running largest and smallest values and a final average. A
 * sample callback updates its series under m_seriesMutex; the finishing callback works out the
 * average and posts a message; OnWindowMessage then copies the triple and calls the target.
 * Nothing here resets a series, so a second test on the same manager adds to the figures of the
 * first.
 */
#include "gamelink/env/nettest/network_mgr.h"

#include "gamelink/report/report_log.h"
#include "outside/corekit/log.h"

#include <algorithm>

namespace cg {
namespace client {
namespace env {

namespace {
// The caller holds m_seriesMutex. Zero in the triple means no value yet, so a zero sample is
// counted but does not stay as the smallest: 0 then 8000 leaves 8000 in both slots. Samples 8000,
// 24000 and 16000 give largest 24000, smallest 8000, sum 48000 and count 3.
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
    // Stored before the window is created, since OnWindowMessage reads it on the window thread.
    m_target = target;
    m_port = port;
    CreateMessageWindow();
    // A failure here or below leaves the window in place and m_initialised false; the caller
    // clears that up with uninit or by destroying the manager.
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

// Does not look at m_initialised, so it also clears up after a half-done init. The destructor runs
// it again after an explicit call, so each step has to bear repeating. The engines are stopped
// before the manager's window goes, because their finishing callbacks post to it.
void CNetworkMgr::uninit() {
    m_oBandwidthTester.DestroyMessageWindow();
    m_oBandwidthTester.StopProcedure();
    m_oBandwidthTester.ClearHandler();
    m_oLatencyTester.Stop();
    m_oLatencyTester.Clear();
    DestroyMessageWindow();
    m_initialised = false;
}

// True only says that the start was requested; the engine's own result is not seen here.
bool CNetworkMgr::startBandwidthTest() {
    m_oBandwidthTester.PostStart();
    return true;
}

void CNetworkMgr::stopBandwidthTest() { m_oBandwidthTester.PostStop(); }

bool CNetworkMgr::startLatencyTest() { return m_oLatencyTester.Start(); }

void CNetworkMgr::stopLatencyTest() { m_oLatencyTester.Stop(); }

// The triples' values are logged as signed ints, as the service's readers
// of these lines expect.
void CNetworkMgr::onDownloadSpeed(uint32_t bytesPerMs) {
    // 8 bits times 1000 ms: 1250 bytes per ms become 10000000 bit/s, and 536870 is the largest
    // input that fits.
    const uint32_t v = bytesPerMs * 8000u;  // bit/s; wraps above 4294967295
    uint32_t largest, smallest;
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        addSample(v, m_download.triple, m_download.sum, m_download.count);
        largest = m_download.triple[0];
        smallest = m_download.triple[1];
    }
    corekit::CG_LOG_INFOW(L"download speed. Current= %dbps, Max= %dbps,Min=%dbps", static_cast<int>(v),
                          static_cast<int>(largest), static_cast<int>(smallest));
}

void CNetworkMgr::onDownloadFinished() {
    uint32_t t[3];
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        // The average slot holds 0 until this point. Sum 48000 over count 3 gives 16000; without
        // samples the division is skipped and the triple stays all zeros, but the message is still
        // posted.
        if (m_download.count > 0) m_download.triple[2] = m_download.sum / m_download.count;
        std::copy(m_download.triple, m_download.triple + 3, t);
    }
    corekit::CG_LOG_INFOW(L"download speed. Max= %dbps,Min=%dbps,Average=%dbps", static_cast<int>(t[0]),
                          static_cast<int>(t[1]), static_cast<int>(t[2]));
    // Posted after the average is stored, so the window thread finds the complete triple.
    PostWindowMessage(kNetNotifyDownload);
}

void CNetworkMgr::onUploadSpeed(uint32_t bytesPerMs) {
    const uint32_t v = bytesPerMs * 8000u;
    uint32_t largest, smallest;
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        addSample(v, m_upload.triple, m_upload.sum, m_upload.count);
        largest = m_upload.triple[0];
        smallest = m_upload.triple[1];
    }
    corekit::CG_LOG_INFOW(L"upload speed. Current= %dbps, Max= %dbps,Min=%dbps", static_cast<int>(v),
                          static_cast<int>(largest), static_cast<int>(smallest));
}

void CNetworkMgr::onUploadFinished() {
    uint32_t t[3];
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        if (m_upload.count > 0) m_upload.triple[2] = m_upload.sum / m_upload.count;
        std::copy(m_upload.triple, m_upload.triple + 3, t);
    }
    corekit::CG_LOG_INFOW(L"upload speed. Max= %dbps,Min=%dbps,Average=%dbps", static_cast<int>(t[0]),
                          static_cast<int>(t[1]), static_cast<int>(t[2]));
    PostWindowMessage(kNetNotifyUpload);
}

void CNetworkMgr::onLatency(int64_t latencyMs) {
    const uint32_t low = static_cast<uint32_t>(latencyMs);
    // True for a value outside 0 to 4294967295. Such a sample replaces the largest and never
    // displaces a smallest already stored, though only its low 32 bits are kept.
    const bool high = (static_cast<uint64_t>(latencyMs) >> 32) != 0;
    uint32_t largest, smallest;
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        m_latency.sum += low;
        ++m_latency.count;
        if (m_latency.triple[0] == 0 || high || low > m_latency.triple[0]) m_latency.triple[0] = low;
        if (m_latency.triple[1] == 0 || (!high && low < m_latency.triple[1])) m_latency.triple[1] = low;
        largest = m_latency.triple[0];
        smallest = m_latency.triple[1];
    }
    corekit::CG_LOG_INFOW(L"latency.Current=%dms Max= %dms,Min=%dms", static_cast<int>(low),
                          static_cast<int>(largest), static_cast<int>(smallest));
}

void CNetworkMgr::onFinished() {
    uint32_t t[3];
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        // Whole milliseconds, fraction dropped: 20, 30 and 45 sum to 95 and give 31.
        if (m_latency.count > 0) m_latency.triple[2] = m_latency.sum / m_latency.count;
        std::copy(m_latency.triple, m_latency.triple + 3, t);
    }
    corekit::CG_LOG_INFOW(L"latency. Max= %dms,Min=%dms,Average=%dms", static_cast<int>(t[0]),
                          static_cast<int>(t[1]), static_cast<int>(t[2]));
    PostWindowMessage(kNetNotifyLatency);
}

// One lock covers both directions, so the two values belong to the same moment; a direction
// without samples gives 0.
bool CNetworkMgr::getBandwidthMax(uint32_t& download, uint32_t& upload) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    download = m_download.triple[0];
    upload = m_upload.triple[0];
    return true;
}

bool CNetworkMgr::getBandwidthMin(uint32_t& download, uint32_t& upload) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    download = m_download.triple[1];
    upload = m_upload.triple[1];
    return true;
}

// Each value stays 0 until the finishing callback of its direction has run.
bool CNetworkMgr::getBandwidthAverage(uint32_t& download, uint32_t& upload) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    download = m_download.triple[2];
    upload = m_upload.triple[2];
    return true;
}

bool CNetworkMgr::getLatencyMax(uint32_t& latency) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    latency = m_latency.triple[0];
    return true;
}

bool CNetworkMgr::getLatencyMin(uint32_t& latency) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    latency = m_latency.triple[1];
    return true;
}

bool CNetworkMgr::getLatencyAverage(uint32_t& latency) {
    std::lock_guard<std::mutex> lock(m_seriesMutex);
    latency = m_latency.triple[2];
    return true;
}

// The target gets a copy: the getters and a late engine sample may touch
// the series while it reads.
long CNetworkMgr::OnWindowMessage(unsigned int message, uintptr_t, intptr_t) {
    // A number outside the range, or a missing target, gives 0. 2029 is inside the range but has
    // no series, so it gives 1 without a call to the target.
    if (message < 2024 || message > 3029 || !m_target) return 0;
    const Series* series = message == kNetNotifyDownload  ? &m_download
                           : message == kNetNotifyUpload  ? &m_upload
                           : message == kNetNotifyLatency ? &m_latency
                                                          : nullptr;
    if (series == nullptr) return 1;
    uint32_t triple[3];
    {
        std::lock_guard<std::mutex> lock(m_seriesMutex);
        std::copy(series->triple, series->triple + 3, triple);
    }
    // Called with the lock released, so the target may use the getters, which take the same lock.
    m_target->OnHandleNetworkNotify(static_cast<int>(message), triple);
    return 1;
}

}  // namespace env
}  // namespace client
}  // namespace cg
