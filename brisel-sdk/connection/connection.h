#pragma once

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/common/socket_addr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brisel {

class IConnectionCallback;

// Settings of Connection::setConnectionConfig / getConnectionConfig. Times
// are milliseconds.
enum ConnectionKey : int {
    kConnectionHandshakeDone = 1,   // 1 once the relay-proxy handshake reply was accepted (default 0)
    kConnectionConnectTimeout = 2,  // connect time-out (default 9000; set by open)
    kConnectionWriteTimeout = 3,    // TCP: data waiting longer for the socket fails send (default 20000)
    kConnectionRecvTimeout = 4,     // connected and nothing received for longer ends it (default 30000)
    kConnectionNetType = 5,         // network type of the channel (default 0)
    kConnectionSpare = 6,           // caller's value, stored as is; the stream session reports it as the
                                    // network id of onChannelOpened (default 0)
    kConnectionKeepAliveIdle = 7,  // no data for longer raises flag 8 of checkConnectionAlive (default 15000)
    kConnectionFastOpen = 8,       // fast-open setting of a BSX connection (default 0)
    kConnectionType = 9,           // kind: kConnectionTypeBsx or kConnectionTypeTcp; set by the constructor
    kConnectionCleared = 10,       // 1 once the stream session cleared its state for it (default 0)
    // Read-only counters of the segment-acknowledgement round trips (key 15).
    kConnectionAckRttCount = 11,
    kConnectionAckRttOver50 = 12,
    kConnectionAckRttOver100 = 13,
    kConnectionAckRttOver200 = 14,
    kConnectionAckRtt = 15,        // set: one sample in ms; get: the last sample (999 before any)
    kConnectionKeepAliveRtt = 16,  // set: one keep-alive sample in ms; get: the last sample (999 before any)
    // Read-only counters of the keep-alive round trips (key 16).
    kConnectionKeepAliveRttCount = 17,
    kConnectionKeepAliveRttOver50 = 18,
    kConnectionKeepAliveRttOver100 = 19,
    kConnectionKeepAliveRttOver200 = 20,
};

constexpr int kConnectionTypeBsx = 1;
constexpr int kConnectionTypeTcp = 2;

// A connection moves only forward: new -> connecting (open) -> connected
// (the kind's own completion) -> closed (close, internalDealWithError or a
// time-out of checkConnectionAlive), and reaches closed from any state.
// Closed is final. Every change, and a repeat of the same state, is reported
// through onStateChanged.
enum ConnectionState : int {
    kConnStateNew = 0,
    kConnStateConnecting = 2,
    kConnStateConnected = 3,
    kConnStateClosed = 6,
    kConnStateReserved = 7,  // never entered; the value stays taken
};

// Counters of Connection::getMonitorInfo. 4, 5, 6, 7 and 10 are answered by
// every connection; the others only by the BSX connection.
enum ConnectionMonitorType : int {
    kMonitorBsxSendMemory = 1,        // int: engine send memory in use, bytes
    kMonitorBsxStatistics = 2,        // the engine's statistics record, up to length bytes
    kMonitorBsxSendSpace = 3,         // int: send memory left, bytes
    kMonitorPacketsSent = 4,          // int: socket writes that sent data
    kMonitorPacketsRecv = 5,          // int: chunks or datagrams handed to onRecv
    kMonitorBytesSent = 6,            // int64_t, length >= 8
    kMonitorBytesRecv = 7,            // int64_t, length >= 8
    kMonitorBsxRetransmits = 8,       // int
    kMonitorBsxEarlyRetransmits = 9,  // int
    kMonitorKeepAliveRttTime =
        10,  // int64_t ms of the transport clock of the last key-16 sample, length >= 8
};

// Flags of checkConnectionAlive.
constexpr int kAliveConnectTimeout = 1;  // connecting for longer than key 2
constexpr int kAliveRecvTimeout = 4;     // connected, nothing received for longer than key 4
constexpr int kAliveKeepAliveIdle = 8;   // connected, nothing received for longer than key 7

// Reaches BSX connections that send fast-open data; other kinds ignore it.
class IFastOpenListener {
public:
    virtual ~IFastOpenListener() = default;
};

// One transport channel of a session: a TCP connection or a BSX connection
// over UDP. Made, configured and driven by the sessions; it reports data,
// state changes and errors through its IConnectionCallback, held weakly.
//
// Threads: every operation runs on the input/output net thread; the sessions
// post their calls there. Held by shared ownership; posted continuations hold
// it weakly and do nothing once it is gone.
class Connection {
public:
    static constexpr int64_t kSendRoomUnbounded = INT64_MAX;

    virtual ~Connection() = default;
    // Starts connecting; timeout is the connect time-out in ms. 0 or -12001
    // mean started; the outcome follows as a state change or an error.
    virtual int open(const SocketAddr& address, int timeout) = 0;
    // Bytes accepted (all of length, possibly queued), or a code.
    virtual int send(const uint8_t* data, int length) = 0;
    // How many more bytes send takes before it refuses with -12028; a kind
    // without a bound of its own answers kSendRoomUnbounded. Unlike the
    // other operations, any thread may ask (the answer is a moment's figure).
    virtual int64_t sendRoomBytes() const { return kSendRoomUnbounded; }
    virtual void close() = 0;
    virtual void setCallback(const std::weak_ptr<IConnectionCallback>& callback) = 0;
    virtual void setFastOpenListener(const std::weak_ptr<IFastOpenListener>& listener) = 0;
    // Process-wide id, 1 for the first connection; never reused.
    virtual int getConnId() = 0;
    virtual std::string getName() = 0;
    virtual void setConnectionConfig(int key, int value) = 0;
    virtual int getConnectionConfig(int key) = 0;
    // kAlive* flags. With report, a time-out also ends the connection.
    virtual int checkConnectionAlive(bool report) = 0;
    virtual void setExtraText(const std::string& text) = 0;
    // Network id given by the session (0 = none).
    virtual void setTag(int64_t id) = 0;
    virtual int64_t getTag() = 0;
    // Writes one counter (ConnectionMonitorType) into out; 0 or a code.
    virtual int getMonitorInfo(int type, void* out, int length) = 0;
    // Ends the connection with an error: reported once as onError, then the
    // closed state. Ignored once closed.
    virtual void internalDealWithError(int code, const std::string& message) = 0;
};

}  // namespace brisel
