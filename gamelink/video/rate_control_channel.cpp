/*
 * Sends rate-control requests over one TCP client that is opened only when a request finds no
 * connection. The typed senders encode their payload and pass it to send2Proxy, which under the
 * request lock opens if needed, has ProxyProtoHelper build the message, and sends it. The client
 * answers through onOpen and onClose, which set flags under the separate event lock and wake the
 * opener waiting in openLocked. The request lock is taken before the event lock, and the callbacks
 * take only the event lock.
 */
#include "gamelink/video/rate_control_channel.h"

#include "gamelink/report/report_log.h"
#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"
#include "outside/configvault/storage.h"

#include <chrono>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::game {

namespace {

constexpr int kOpenWaitMs = 1000;

int portSetting() {
    // Starting from the default means a lookup that leaves port untouched still gives 20008. A
    // value outside 1 to 65535, such as 70000, gives 20008 too.
    int port = kRateControlPortDefault;
    cg::sys::config::StorageFactory::instance()->getInt(kRateControlPortKey, &port);
    return (port >= 1 && port <= 65535) ? port : kRateControlPortDefault;
}

// Shifting fixes the byte order on any host: 0x01020304 is written as 01 02 03 04.
void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

RateControlChannel::RateControlChannel(const char* proxyIp, const char* cgsIp, const char* sessionKey,
                                       int netProto, int port)
    : m_proxyIp(proxyIp != nullptr ? proxyIp : ""),
      m_cgsIp(cgsIp != nullptr ? cgsIp : ""),
      m_sessionKey(sessionKey != nullptr ? sessionKey : ""),
      m_netProto(netProto),
      m_port(port > 0 ? port : portSetting()) {}

RateControlChannel::~RateControlChannel() {
    // Holding the request lock while closing is possible because onClose takes only m_eventMutex.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    dropClientLocked();
}

bool RateControlChannel::sendIdrRequest() { return send2Proxy(kRateControlIdrRequest, nullptr, 0); }

bool RateControlChannel::sendPauseFrames(int count) {
    // High byte first: 5 becomes 00 05 and 300 becomes 01 2C, so a count has to fit in 16 bits.
    const uint8_t payload[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return send2Proxy(kRateControlPauseFrames, payload, sizeof(payload));
}

bool RateControlChannel::sendSpeedDetect(uint32_t a, uint32_t b, uint32_t c) {
    uint8_t payload[12];
    putU32(payload, a);
    putU32(payload + 4, b);
    putU32(payload + 8, c);
    const bool ok = send2Proxy(kRateControlSpeedDetect, payload, sizeof(payload));
    if (ok)
        VLOG(REPORT_LOG_INFO, "send speed detect data:%u,%u,%u", a, b, c);
    else
        VLOG(REPORT_LOG_INFO, "send speed detect data failed");
    return ok;
}

bool RateControlChannel::connected() {
    std::lock_guard<std::mutex> lock(m_eventMutex);
    return m_connected;
}

void RateControlChannel::dropClientLocked() {
    if (m_client == nullptr) return;
    m_client->close();
    delete m_client;
    m_client = nullptr;
}

// Replaces whatever client an earlier attempt left behind, then turns the callback-driven open
// into a blocking call. On failure the client object stays in m_client until the next attempt or
// the destructor drops it.
bool RateControlChannel::openLocked() {
    dropClientLocked();
    m_client = NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp);
    if (m_client == nullptr) {
        VLOG(REPORT_LOG_INFO, "create tcpClient failed");
        return false;
    }
    m_client->setRecvTimeout(0);
    {
        // The flags are cleared before open(), because a callback may arrive before the wait below
        // begins; clearing them later would lose it and run into the timeout. The lock is released
        // before open() so that the callbacks can take it.
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_opened = false;
        m_closed = false;
    }
    const int ret = m_client->open(m_proxyIp.c_str(), m_port, this);
    if (ret != 0) {
        VLOG(REPORT_LOG_INFO, "tcp open failed with %d", ret);
        return false;
    }
    std::unique_lock<std::mutex> lock(m_eventMutex);
    // The predicate is tested before sleeping and after each wake-up, so an early notice is not
    // missed and a spurious wake-up does not end the wait.
    const bool signalled = m_eventCv.wait_for(lock, std::chrono::milliseconds(kOpenWaitMs),
                                              [this] { return m_opened || m_closed; });
    if (!signalled) {
        VLOG(REPORT_LOG_INFO, "open rate ctrl channel time out");
        return false;
    }
    // Both events are auto-reset: the one that ended the wait is consumed.
    const bool opened = m_opened && m_connected;
    m_opened = false;
    m_closed = false;
    // An onOpen with a failure code sets m_opened but not m_connected, so it ends the wait early
    // and still yields false.
    return opened;
}

bool RateControlChannel::send2Proxy(unsigned short code, const uint8_t* payload, unsigned short length) {
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // connected() releases the event lock before openLocked() runs, which takes that lock itself.
    if (!connected() && !openLocked()) return false;
    unsigned char* request = nullptr;
    const unsigned int size = ProxyProtoHelper::getCommReq(
        &request, false, m_cgsIp.c_str(), m_sessionKey.c_str(), code,
        reinterpret_cast<char*>(const_cast<uint8_t*>(payload)), length, m_netProto);
    if (request == nullptr || size == 0) {
        ProxyProtoHelper::freeCommReq(request);
        VLOG(REPORT_LOG_WARNING, "get req error,flag:%hu", code);
        return false;
    }
    const int ret = m_client->send(request, static_cast<int>(size));
    ProxyProtoHelper::freeCommReq(request);
    if (ret != 0) {
        VLOG(REPORT_LOG_INFO, "send rate ctrl data failed, flag:%u, code:%d", code, ret);
        return false;
    }
    return true;
}

void RateControlChannel::onOpen(int code, int subCode) {
    VLOG(REPORT_LOG_INFO, "rate control channel open code : %d, sub_code : %d", code, subCode);
    std::lock_guard<std::mutex> lock(m_eventMutex);
    // Only a successful open counts as connected: a failure code would
    // otherwise let every later request send into a dead client.
    m_connected = code == 0;
    m_opened = true;
    m_eventCv.notify_all();
}

void RateControlChannel::onRecv(const unsigned char*, int) {}
void RateControlChannel::onDebugRecv(const unsigned char*, int) {}

void RateControlChannel::onClose(int code, int subCode) {
    if (code != 0)
        VLOG(REPORT_LOG_INFO, "rate control channel close code : %d, sub_code : %d", code, subCode);
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_connected = false;
    // Besides recording the loss, this ends a pending open wait, so a close during opening fails
    // without using up the 1000 ms.
    m_closed = true;
    m_eventCv.notify_all();
}

}  // namespace cg::client::game
