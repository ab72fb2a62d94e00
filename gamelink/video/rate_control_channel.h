#pragma once

// The session's second, small TCP connection to the relay proxy, for
// rate-control requests: the next IDR frame, a pause of some frames, and the
// speed-detect figures. Requests are fire-and-forget; nothing is read back.
//
// The connection opens on the first request (and again on the first
// request after it closed), to the proxy's rate-control port: the setting
// "game:rate_control_port" (default 20008).
//
// Threads: requests come from the transport's delivery thread and from the
// decode thread; they are serialised by the channel's own lock, so one
// request at a time opens the connection or sends. The wait for the open
// blocks the requesting thread at most 1000 ms. onOpen/onClose run on the
// client's delivery thread and never take that lock.

#include "netrelay/net_relay_callback.h"
#include "netrelay/net_relay_client.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace cg::client::game {

constexpr int kRateControlPortDefault = 20008;
constexpr const char* kRateControlPortKey = "game:rate_control_port";

// Request codes of the proxy's common request.
constexpr unsigned short kRateControlIdrRequest = 16;
constexpr unsigned short kRateControlPauseFrames = 128;
constexpr unsigned short kRateControlSpeedDetect = 2;

class RateControlChannel : public NetRelay::NetRelayCallback {
public:
    // port: the proxy's rate-control port; 0 reads the setting.
    RateControlChannel(const char* proxyIp, const char* cgsIp, const char* sessionKey, int netProto,
                       int port = 0);
    ~RateControlChannel() override;
    RateControlChannel(const RateControlChannel&) = delete;
    RateControlChannel& operator=(const RateControlChannel&) = delete;

    bool sendIdrRequest();
    // count travels as a big-endian u16.
    bool sendPauseFrames(int count);
    // Three big-endian u32: launch parameter, upload figure, latency figure.
    bool sendSpeedDetect(uint32_t launchParameter, uint32_t uploadBitsPerSec, uint32_t latencyMs);
    bool send2Proxy(unsigned short code, const uint8_t* payload, unsigned short length);

    bool connected();
    int port() const { return m_port; }

    // NetRelayCallback, on the client's delivery thread.
    void onOpen(int code, int subCode) override;
    void onRecv(const unsigned char* data, int length) override;
    void onDebugRecv(const unsigned char* data, int length) override;
    void onClose(int code, int subCode) override;

private:
    // Under m_requestMutex.
    bool openLocked();
    void dropClientLocked();

    const std::string m_proxyIp;
    const std::string m_cgsIp;
    const std::string m_sessionKey;
    const int m_netProto;
    const int m_port;

    std::mutex m_requestMutex;  // serialises requests and owns m_client
    NetRelay::NetRelayClient* m_client = nullptr;

    // The two auto-reset events and the connected flag.
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    bool m_opened = false;
    bool m_closed = false;
    bool m_connected = false;
};

}  // namespace cg::client::game
