/*
 * Runs the speed test on a service thread: it sets up the network helper, subscribes to its
 * notices, starts the bandwidth phase and sleeps until the latency notice or a stop request
 * arrives. Notices come in on the manager's window thread through onNetworkNotify(), which
 * forwards the values and wakes the service thread after the latency phase. The two threads and
 * the caller share the flags and m_callback under m_mutex. The service thread stays joinable after
 * a test ends, so stop() is needed before the next start().
 */
#include "gamelink/env/nettest/netspeedtest_impl.h"

#include "gamelink/env/nettest/nettest_errors.h"
#include "gamelink/report/report_log.h"

#include <cstdint>

namespace cg {
namespace client {
namespace env {

NetSpeedTestImpl::~NetSpeedTestImpl() { stop(); }

bool NetSpeedTestImpl::start(const char* host, unsigned port, NetSpeedTestCallback* callback) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A joinable m_service is an earlier test, running or ended, that has not been stopped.
    if (host == nullptr || *host == '\0' || port < 1 || port > 65535 || !callback || m_service.joinable()) {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetSpeedTestImpl::start", "param is invalid");
        return false;
    }
    m_host = host;
    m_port = static_cast<int>(port);
    m_callback = callback;
    GAMELINK_LOG(REPORT_LOG_INFO, "NetSpeedTestImpl::start", "net speed test, %s:%d", host, m_port);
    // Reset before the thread exists; a flag left from the last test would end the new wait at
    // once.
    m_stopRequested = false;
    m_latencyDone = false;
    m_latencyFailed = false;
    m_service = std::thread([this] { serviceProc(); });
    return true;
}

void NetSpeedTestImpl::stop() {
    std::thread service;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopRequested = true;
        // Moved out so that the join happens without m_mutex, which the service and window threads
        // need in order to finish. Holding it while joining would deadlock.
        service = std::move(m_service);
    }
    m_wake.notify_all();
    if (service.joinable()) service.join();
    // Cleared only after the join, when the service thread no longer uses the callback.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_host.clear();
    m_port = 80;
    m_callback = nullptr;
}

void NetSpeedTestImpl::serviceProc() {
    std::string host;
    int port;
    NetSpeedTestCallback* callback;
    {
        // Copies taken under the lock let the rest of the run call back without holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        host = m_host;
        port = m_port;
        callback = m_callback;
    }
    if (!m_wrapper.init(host, port)) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "NetSpeedTestImpl::serviceProc", "%s", kNetTestTextHelperInit);
        callback->onSpeedTestError(kNetTestModule, kNetTestErrorHelperInit, 0, kNetTestTextHelperInit);
        return;
    }
    const int kMessages[] = {kNetNotifyDownload, kNetNotifyUpload, kNetNotifyLatency};
    for (int m : kMessages) m_wrapper.addObserver(m, this);
    callback->onSpeedTestStart();

    bool started;
    bool stopped;
    bool latencyFailed;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        INetworkHelperMgr* manager = m_wrapper.manager();
        started = manager && manager->startBandwidthTest();
        // The wait releases m_mutex, which lets onNetworkNotify() set its flags. The predicate
        // also covers a stop requested before the wait began.
        if (started) m_wake.wait(lock, [this] { return m_stopRequested || m_latencyDone; });
        stopped = m_stopRequested;
        latencyFailed = m_latencyFailed;
    }
    if (!started) {
        GAMELINK_LOG(REPORT_LOG_ERROR, "NetSpeedTestImpl::serviceProc", "%s", kNetTestTextStart);
        for (int m : kMessages) m_wrapper.removeObserver(m, this);
        m_wrapper.uninit();
        callback->onSpeedTestError(kNetTestModule, kNetTestErrorStart, 1, kNetTestTextStart);
        return;
    }
    // A latency phase without any connect is a failure of the test, not a
    // latency of 4294967295 ms.
    if (!stopped && latencyFailed)
        callback->onSpeedTestError(kNetTestModule, kNetTestErrorLatency, 0, kNetTestTextLatency);
    else if (!stopped)
        callback->onSpeedTestFinish();
    // Both engines are stopped before the observers are removed and the helper is torn down; this
    // path also serves a stop in mid-phase.
    m_wrapper.manager()->stopBandwidthTest();
    m_wrapper.manager()->stopLatencyTest();
    for (int m : kMessages) m_wrapper.removeObserver(m, this);
    m_wrapper.uninit();
}

void NetSpeedTestImpl::onNetworkNotify(int message, const uint32_t* triple) {
    NetSpeedTestCallback* callback;
    {
        // Held only to read the state: user code runs unlocked.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopRequested) return;  // stop wants no further results
        callback = m_callback;
    }
    if (!callback) return;
    if (message == kNetNotifyDownload) {
        callback->onDownloadResult(triple[0], triple[1], triple[2]);
    } else if (message == kNetNotifyUpload) {
        callback->onUploadResult(triple[0], triple[1], triple[2]);
    } else if (message == kNetNotifyLatency) {
        // Every attempt failed: the engine's -1 shows in all three values.
        bool failed = triple[0] == UINT32_MAX && triple[1] == UINT32_MAX && triple[2] == UINT32_MAX;
        if (!failed) callback->onLatencyResult(triple[0], triple[1], triple[2]);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set after onLatencyResult() has returned, so the finish notice cannot overtake the
        // latency result.
        m_latencyDone = true;
        m_latencyFailed = failed;
        m_wake.notify_all();
    }
}

INetSpeedTest* NetSpeedTestFactory::instance() {
    // Built once even when threads race for the first call; its destructor stops a test still
    // running at exit.
    static NetSpeedTestImpl test;
    return &test;
}

}  // namespace env
}  // namespace client
}  // namespace cg
