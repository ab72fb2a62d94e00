#pragma once

// The speed test's network manager: runs the bandwidth engine, then (when
// told) the latency engine, against one host and port, folds their samples
// into largest/smallest/average triples and hands each finished triple to
// its notify target from its own message window thread. Its sample and
// result lines are wide lines of corekit's log.
//
// Threads: init, the start/stop operations and uninit from the owner's
// service thread; engine notifications arrive on the engines' threads and
// leave through the manager's window thread.

#include "gamelink/env/nettest/bandwidth_tester.h"
#include "gamelink/env/nettest/latency_measure.h"
#include "outside/corekit/message_map_utils.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace cg {
namespace client {
namespace env {

// Message numbers of finished triples (u32 largest, smallest, average).
constexpr int kNetNotifyDownload = 2028;  // bit/s
constexpr int kNetNotifyUpload = 2030;    // bit/s
constexpr int kNetNotifyLatency = 3028;   // ms

class INetworNotifyHandler {
public:
    // data: the message's triple, valid during the call; manager window thread.
    virtual void OnHandleNetworkNotify(int message, void* data) = 0;

protected:
    virtual ~INetworNotifyHandler() = default;
};

// The getters give what was folded so far (bit/s, ms); each answers true.
class INetworkHelperMgr {
public:
    virtual ~INetworkHelperMgr() = default;
    virtual bool startBandwidthTest() = 0;
    virtual void stopBandwidthTest() = 0;
    virtual bool getBandwidthMax(uint32_t& download, uint32_t& upload) = 0;
    virtual bool getBandwidthMin(uint32_t& download, uint32_t& upload) = 0;
    virtual bool getBandwidthAverage(uint32_t& download, uint32_t& upload) = 0;
    virtual bool startLatencyTest() = 0;
    virtual void stopLatencyTest() = 0;
    virtual bool getLatencyMax(uint32_t& latency) = 0;
    virtual bool getLatencyMin(uint32_t& latency) = 0;
    virtual bool getLatencyAverage(uint32_t& latency) = 0;
};

class CNetworkMgr : public INetworkHelperMgr,
                    public IBandwidthNotfifyHandler,
                    public ILatencyNotfifyHandler,
                    public corekit::CMessageMapUtils<CNetworkMgr> {
public:
    CNetworkMgr() = default;
    ~CNetworkMgr() override;

    // Both engines aim at host:port; target (not owned) gets the triples.
    bool init(const std::string& host, uint16_t port, INetworNotifyHandler* target);
    // Ends both engines and the window; the manager may then be destroyed.
    void uninit();

    bool startBandwidthTest() override;
    void stopBandwidthTest() override;
    bool getBandwidthMax(uint32_t& download, uint32_t& upload) override;
    bool getBandwidthMin(uint32_t& download, uint32_t& upload) override;
    bool getBandwidthAverage(uint32_t& download, uint32_t& upload) override;
    bool startLatencyTest() override;
    void stopLatencyTest() override;
    bool getLatencyMax(uint32_t& latency) override;
    bool getLatencyMin(uint32_t& latency) override;
    bool getLatencyAverage(uint32_t& latency) override;

    long OnWindowMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);

private:
    void onDownloadSpeed(uint32_t bytesPerMs) override;
    void onDownloadFinished() override;
    void onUploadSpeed(uint32_t bytesPerMs) override;
    void onUploadFinished() override;
    void onLatency(int64_t latencyMs) override;
    void onFinished() override;

    struct Series {
        uint32_t triple[3] = {0, 0, 0};  // largest, smallest, average
        uint32_t sum = 0;
        uint32_t count = 0;
    };

    INetworNotifyHandler* m_target = nullptr;  // not owned
    CBandwidthTester m_oBandwidthTester;
    LatencyMeasure m_oLatencyTester;
    std::string m_host;
    uint16_t m_port = 0;
    bool m_initialised = false;
    // Each series is written on one engine thread and read on the window
    // thread after the posted message that follows the writes; the getters
    // may read at any time, so writes and their reads share the lock.
    std::mutex m_seriesMutex;
    Series m_download;
    Series m_upload;
    Series m_latency;
};

}  // namespace env
}  // namespace client
}  // namespace cg
