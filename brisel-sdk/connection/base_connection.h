#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brisel-sdk/connection/connection.h"
#include "brisel-sdk/connection/connection_callback.h"

namespace brisel {

// What both connection kinds share: the settings store, the round-trip
// samples and their histograms, the traffic counters, state notification and
// the liveness check. The kinds add open, send, close and
// internalDealWithError.
//
// Times are milliseconds of the transport clock (brisel::nowMicros / 1000);
// 0 means "not set". Threads: the input/output thread only, except the
// constructor (any thread; the id counter has its own mutex).
class BaseConnection : public Connection {
public:
    // kind: kConnectionTypeTcp or kConnectionTypeBsx, stored as key 9.
    explicit BaseConnection(int kind);
    ~BaseConnection() override = default;
    BaseConnection(const BaseConnection&) = delete;
    BaseConnection& operator=(const BaseConnection&) = delete;

    void setCallback(const std::weak_ptr<IConnectionCallback>& callback) override { m_callback = callback; }
    void setFastOpenListener(const std::weak_ptr<IFastOpenListener>&) override {}
    int getConnId() override { return m_connId; }
    std::string getName() override { return m_name; }
    void setConnectionConfig(int key, int value) override;
    int getConnectionConfig(int key) override;
    int checkConnectionAlive(bool report) override;
    void setTag(int64_t id) override { m_tag = id; }
    int64_t getTag() override { return m_tag; }
    int getMonitorInfo(int type, void* out, int length) override;

    int state() const { return m_state; }

    // Transport time in milliseconds.
    static int64_t nowMillis();

protected:
    // Logs, stores and reports the state, also when it does not change.
    void setState(int state);
    void addSendBytes(int n);
    void addRecvBytes(int n);
    // A last receive time is set and it is older than key 4 (whatever the
    // state); the BSX tick uses it.
    bool receiveTimedOut() const;
    std::shared_ptr<IConnectionCallback> callback() const { return m_callback.lock(); }

    std::string m_name;            // "a.b.c.d:port" of the peer, set by open
    int64_t m_connectStartMs = 0;  // when open started the connect
    int64_t m_cacheTimeMs = 0;     // TCP: when data began to wait for the socket
    int64_t m_lastRecvMs = 0;      // last data (or the connect) seen

private:
    // One round-trip series: the last sample and how many exceeded each
    // threshold (50, 100, 200 ms).
    struct RttHistogram {
        int last = 999;
        int count = 0;
        int over50 = 0;
        int over100 = 0;
        int over200 = 0;
        void add(int sample);
    };

    std::weak_ptr<IConnectionCallback> m_callback;
    int m_config[11] = {};        // keys 1..10; index 0 unused
    RttHistogram m_ackRtt;        // key 15
    RttHistogram m_keepAliveRtt;  // key 16
    int64_t m_keepAliveRttTimeMs = 0;
    int64_t m_bytesSent = 0;
    int64_t m_bytesRecv = 0;
    int m_packetsSent = 0;
    int m_packetsRecv = 0;
    int m_state = kConnStateNew;
    const int m_connId;
    int64_t m_tag = 0;
};

}  // namespace brisel
