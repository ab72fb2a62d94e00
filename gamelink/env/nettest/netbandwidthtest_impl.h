#pragma once

#include "gamelink/env/nettest/bandwidth_tester.h"
#include "gamelink/env/nettest/netbandwidthtest.h"

#include <memory>
#include <vector>

namespace cg {
namespace client {
namespace env {

class NetBandwidthTestImpl : public INetBandwidthTest, public IBandwidthNotfifyHandler {
public:
    bool start(const char* host, int port, NetBandwidthTestCallback* callback) override;
    void stop() override;
    bool isRunning() override { return m_tester != nullptr; }

private:
    // On the tester's window thread.
    void onDownloadSpeed(uint32_t bytesPerMs) override;
    void onDownloadFinished() override;
    void onUploadSpeed(uint32_t bytesPerMs) override;
    void onUploadFinished() override {}

    std::unique_ptr<CBandwidthTester> m_tester;      // none while idle
    NetBandwidthTestCallback* m_callback = nullptr;  // not owned
    std::vector<int64_t> m_download;                 // bit/s, window thread while a tester exists
    std::vector<int64_t> m_upload;
};

}  // namespace env
}  // namespace client
}  // namespace cg
