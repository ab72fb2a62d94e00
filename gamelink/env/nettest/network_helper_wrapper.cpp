/*
 * Turns the manager's finished triples into calls to the observers of that message number, and
 * starts the latency test when the download triple arrives. Observers must be added after a
 * successful init, because init empties the list. The list stays locked while observers run, so an
 * observer must not add or remove observers from inside its callback.
 */
#include "gamelink/env/nettest/network_helper_wrapper.h"

#include "gamelink/report/report_log.h"
#include "outside/corekit/log.h"

#include <new>

namespace cg {
namespace client {
namespace env {

bool CNetworkHelperWrapper::init(const std::string& host, int port) {
    if (host.empty() || port == 0) {
        corekit::CG_LOG_INFOW(L"Invalid Param.");
        return false;
    }
    if (!m_manager) {
        // With nothrow a failed allocation gives null, which the check below turns into false.
        m_manager.reset(new (std::nothrow) CNetworkMgr());
        if (!m_manager) {
            GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkHelperWrapper::init",
                         "NetworkHelperDll CreateNetworkHelper Failed.");
            return false;
        }
    }
    // A manager that is already initialised refuses a second init and is then dropped below, so
    // uninit has to come first.
    if (!m_manager->init(host, static_cast<uint16_t>(port), this)) {
        GAMELINK_LOG(REPORT_LOG_INFO, "CNetworkHelperWrapper::init",
                     "NetworkHelperDll CreateNetworkHelper Failed.");
        m_manager.reset();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.clear();
    return true;
}

void CNetworkHelperWrapper::uninit() {
    if (!m_manager) return;
    m_manager->uninit();
    m_manager.reset();
}

void CNetworkHelperWrapper::addObserver(int message, INetSpeedTestObserverDelegate* delegate) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers[message].insert(delegate);
}

void CNetworkHelperWrapper::removeObserver(int message, INetSpeedTestObserverDelegate* delegate) {
    // Waits for callbacks in progress, so the delegate is not inside a callback when it is taken
    // out.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_observers.find(message);
    if (it == m_observers.end()) return;
    it->second.erase(delegate);
    if (it->second.empty()) m_observers.erase(it);
}

void CNetworkHelperWrapper::OnHandleNetworkNotify(int message, void* data) {
    corekit::CG_LOG_INFOW(L"OnHandleNetworkNotify msg id=%d", message);
    // Comes before the lookup, so the latency test starts even when nobody observes the download.
    if (message == kNetNotifyDownload && m_autoLatency && m_manager) m_manager->startLatencyTest();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_observers.find(message);
    if (it == m_observers.end()) return;
    for (INetSpeedTestObserverDelegate* d : it->second)
        d->onNetworkNotify(message, static_cast<const uint32_t*>(data));
}

}  // namespace env
}  // namespace client
}  // namespace cg
