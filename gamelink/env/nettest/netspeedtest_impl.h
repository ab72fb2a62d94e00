#pragma once

#include "gamelink/env/nettest/netspeedtest.h"
#include "gamelink/env/nettest/network_helper_wrapper.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace cg {
namespace client {
namespace env {

class NetSpeedTestImpl : public INetSpeedTest, public INetSpeedTestObserverDelegate {
public:
    NetSpeedTestImpl() = default;
    ~NetSpeedTestImpl() override;  // stops a running test

    bool start(const char* host, unsigned port, NetSpeedTestCallback* callback) override;
    void stop() override;

private:
    void serviceProc();
    // On the manager's window thread.
    void onNetworkNotify(int message, const uint32_t* triple) override;

    std::mutex m_mutex;  // guards the fields below
    std::condition_variable m_wake;
    bool m_stopRequested = false;
    bool m_latencyDone = false;
    bool m_latencyFailed = false;  // no connect completed
    std::thread m_service;         // kept after the test ends, until stop
    std::string m_host;
    int m_port = 80;
    NetSpeedTestCallback* m_callback = nullptr;  // not owned
    CNetworkHelperWrapper m_wrapper;             // service thread only
};

}  // namespace env
}  // namespace client
}  // namespace cg
