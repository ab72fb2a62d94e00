/*
 * Runs one latency measurement at a time and passes its outcome to the caller's callback. start()
 * creates the engine and hands it this object as handler; the worker then calls onLatency(), which
 * stores the value, and onFinished(), which delivers it. stop() ends the engine and makes the
 * object ready for another start().
 */
#include "gamelink/env/nettest/netlatencytest_impl.h"

#include "gamelink/report/report_log.h"

#include <new>

namespace cg {
namespace client {
namespace env {

bool NetLatencyTestImpl::start(const char* host, int port, NetLatencyTestCallback* callback) {
    if (host == nullptr || *host == '\0') {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetLatencyTestImpl::start", "invalid param");
        return false;
    }
    if (m_measure) return true;
    m_measure.reset(new (std::nothrow) LatencyMeasure());
    if (!m_measure) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "NetLatencyTestImpl::start", "no enough memory");
        return false;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "NetLatencyTestImpl::start", "net latency test, %s:%d", host, port);
    // Stored before the worker starts: it reads them.
    m_callback = callback;
    // Forgets the value of an earlier run, which onFinished() would otherwise deliver again.
    m_hasResult = false;
    if (!m_measure->Init(host, static_cast<uint16_t>(port), this)) {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetLatencyTestImpl::start", "init latency tester failed");
        return false;
    }
    if (!m_measure->Start()) {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetLatencyTestImpl::start", "start latency tester failed");
        return false;
    }
    m_host = host;
    m_port = port;
    return true;
}

void NetLatencyTestImpl::stop() {
    if (!m_measure) return;
    // The worker reads m_callback, so it has to end before the pointer is cleared below.
    m_measure->Stop();
    m_measure->Clear();
    m_measure.reset();
    m_callback = nullptr;
}

void NetLatencyTestImpl::onLatency(int64_t latencyMs) {
    m_result = latencyMs;
    m_hasResult = true;
}

void NetLatencyTestImpl::onFinished() {
    // Stays silent when the run ended without a value from onLatency().
    if (m_callback && m_hasResult) m_callback->onLatencyTestResult(m_result);
}

INetLatencyTest* NetLatencyTestFactory::create() { return new (std::nothrow) NetLatencyTestImpl(); }

void NetLatencyTestFactory::release(INetLatencyTest* test) { delete test; }

}  // namespace env
}  // namespace client
}  // namespace cg
