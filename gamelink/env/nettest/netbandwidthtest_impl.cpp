/*
 * Runs one bandwidth test for a caller and condenses its samples into a single callback. start
 * creates the engine and registers this object as its handler; the engine's window thread then
 * adds rates to the two series and, at the end, triggers either the result or the error call. stop
 * takes the engine down before it clears the series, so that the two threads do not touch them at
 * once.
 */
#include "gamelink/env/nettest/netbandwidthtest_impl.h"

#include "gamelink/env/nettest/nettest_errors.h"
#include "gamelink/report/report_log.h"

#include <new>
#include <string>

namespace cg {
namespace client {
namespace env {

namespace {
struct Triple {
    int64_t largest = 0;
    int64_t smallest = -1;  // none
    int64_t average = 0;
};

// Rates of 8, 24 and 16 Mbit/s give 24 as largest, 8 as smallest and 16 as average. An empty
// series returns the defaults, and the average's division is skipped.
Triple summarise(const std::vector<int64_t>& series) {
    Triple t;
    int64_t sum = 0;
    for (int64_t v : series) {
        if (v > t.largest) t.largest = v;
        if (t.smallest == -1 || v < t.smallest) t.smallest = v;
        sum += v;
    }
    if (!series.empty()) t.average = sum / static_cast<int64_t>(series.size());
    return t;
}
}  // namespace

bool NetBandwidthTestImpl::start(const char* host, int port, NetBandwidthTestCallback* callback) {
    if (host == nullptr || *host == '\0') {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetBandwidthTestImpl::start", "invalid param");
        return false;
    }
    if (m_tester) return true;
    m_tester.reset(new (std::nothrow) CBandwidthTester());
    if (!m_tester) {
        GAMELINK_LOG(REPORT_LOG_WARNING, "NetBandwidthTestImpl::start", "no enough memory");
        return false;
    }
    GAMELINK_LOG(REPORT_LOG_INFO, "NetBandwidthTestImpl::start", "net bandwidth test, %s:%d", host, port);
    if (!m_tester->Init(host, port, this)) {
        GAMELINK_LOG(REPORT_LOG_INFO, "NetBandwidthTestImpl::start", "init bandwidth tester failed");
        return false;
    }
    // Stored before the start message can be handled.
    m_callback = callback;
    m_tester->PostStart();
    return true;
}

void NetBandwidthTestImpl::stop() {
    if (!m_tester) return;
    m_tester->PostStop();
    m_tester->DestroyMessageWindow();
    // The posted stop message may go unhandled once the window is gone, so the procedure is also
    // run directly; a second run does no harm.
    m_tester->StopProcedure();
    m_tester->ClearHandler();
    m_tester.reset();
    m_download.clear();
    m_upload.clear();
    m_callback = nullptr;
}

void NetBandwidthTestImpl::onDownloadSpeed(uint32_t bytesPerMs) {
    // One byte per ms is 8 bits times 1000 ms, so 1,250 becomes 10,000,000 bit/s. The cast comes
    // first because a 32-bit product would overflow above 536,870 bytes per ms.
    m_download.push_back(static_cast<int64_t>(bytesPerMs) * 8000);
}

void NetBandwidthTestImpl::onUploadSpeed(uint32_t bytesPerMs) {
    m_upload.push_back(static_cast<int64_t>(bytesPerMs) * 8000);
}

void NetBandwidthTestImpl::onDownloadFinished() {
    if (!m_callback) return;
    if (m_download.empty()) {
        std::string text =
            m_tester->lastErrorText() + ", " + m_tester->host() + ":" + std::to_string(m_tester->port());
        m_callback->onBandwidthTestError(kNetTestModule, kNetTestErrorNoDownload, m_tester->lastErrorCode(),
                                         text.c_str());
        return;
    }
    Triple down = summarise(m_download);
    Triple up = summarise(m_upload);
    m_callback->onBandwidthTestResult(down.largest, down.smallest, down.average, up.largest, up.smallest,
                                      up.average);
}

INetBandwidthTest* NetBandwidthTestFactory::create() { return new (std::nothrow) NetBandwidthTestImpl(); }

void NetBandwidthTestFactory::release(INetBandwidthTest* test) { delete test; }

}  // namespace env
}  // namespace client
}  // namespace cg
