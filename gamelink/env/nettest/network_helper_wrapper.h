#pragma once

// Owns the speed test's network manager for one run and forwards its
// finished triples to observers registered per message number.
//
// Threads: init, uninit and the manager from the service thread; observers
// run on the manager's window thread with the observer lock held.

#include "gamelink/env/nettest/network_mgr.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace cg {
namespace client {
namespace env {

class INetSpeedTestObserverDelegate {
public:
    virtual void onNetworkNotify(int message, const uint32_t* triple) = 0;

protected:
    virtual ~INetSpeedTestObserverDelegate() = default;
};

class CNetworkHelperWrapper : public INetworNotifyHandler {
public:
    ~CNetworkHelperWrapper() override { uninit(); }

    bool init(const std::string& host, int port);
    void uninit();
    INetworkHelperMgr* manager() { return m_manager.get(); }

    // Adding twice keeps one entry; a message left without observers is dropped.
    void addObserver(int message, INetSpeedTestObserverDelegate* delegate);
    void removeObserver(int message, INetSpeedTestObserverDelegate* delegate);

    void OnHandleNetworkNotify(int message, void* data) override;

private:
    bool m_autoLatency = true;
    std::unique_ptr<CNetworkMgr> m_manager;  // between init and uninit
    std::mutex m_mutex;                      // guards m_observers; held while observers run
    std::map<int, std::set<INetSpeedTestObserverDelegate*>> m_observers;
};

}  // namespace env
}  // namespace client
}  // namespace cg
