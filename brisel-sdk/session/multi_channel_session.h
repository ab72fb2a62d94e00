#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-sdk/base/brisel_timer.h"
#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/lock.h"
#include "brisel-sdk/common/memory_pool.h"
#include "brisel-sdk/connection/connection.h"
#include "brisel-sdk/connection/connection_callback.h"
#include "brisel-sdk/session/connection_map.h"
#include "brisel-sdk/session/multi_channel_session_api.h"
#include "brisel-sdk/session/session_stat.h"
#include "brisel-sdk/session/session_statistics.h"

namespace brisel {

// What a derived kind asks of openConnection.
struct ConnectionOptions {
    const SocketAddr* address = nullptr;  // where the connection goes (the relay proxy)
    int openTimeoutMs = 0;                // passed to the connection's open
    int setting4 = 30000;                 // the connection's receive time-out, ms
    bool useTcp = true;                   // TcpConnection, else BriselConnection
    int networkType = 0;                  // connection setting 5; 2 to 5 are mobile
    int64_t networkId = 0;                // the connection's tag
};

// The common base of the session kinds: the connection map, opening
// connections, the relay-proxy handshake through the user's listener, sending
// frames on the input/output thread, error and open reports to the user on the
// callback thread, statistics and the periodic tick.
//
// Ownership: always held by a shared_ptr (posted work holds weak pointers and
// does nothing once the session is gone). Connections are owned by the map;
// a connection is destroyed on the input/output thread, where its timers fire,
// whichever thread drops its last reference (openConnection's caller, getInfo,
// a session released elsewhere).
//
// Threads:
// - facade operations on the caller's thread; open, the copy of sendFrame and
//   close take the session lock;
// - connection events, send tasks, handshake steps, the tick and the close
//   work on the input/output thread (net thread 1);
// - every call into the user callback and the traffic reports on the callback
//   thread (net thread 2).
// The connection map (ConnectionMap) and the statistics record
// (SessionStatistics) guard themselves; the map is iterated on snapshots, so a
// connection's callbacks may re-enter the session. The parameters are atomics
// or guarded by the parameter mutex.
class MultiChannelSession : public MultiChannelSessionApi,
                            public std::enable_shared_from_this<MultiChannelSession> {
public:
    // The process-wide pools (shared, so they outlive the runtime's stop for
    // as long as the session holds them). A null timer pool makes the tick
    // timer here.
    MultiChannelSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                        std::shared_ptr<MemoryPool<BriselTimer>> timerPool, int sessionKind);
    ~MultiChannelSession() override;

    MultiChannelSession(const MultiChannelSession&) = delete;
    MultiChannelSession& operator=(const MultiChannelSession&) = delete;

    // MultiChannelSessionApi.
    void setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) override;
    void setCallback(std::weak_ptr<IMultiChannelSessionCallback> callback) override;
    void setStatListener(std::weak_ptr<ISessionStatListener> listener) override;
    void setMobileListener(std::weak_ptr<IMobileListener> listener) override;
    void setFastOpenListener(std::weak_ptr<IFastOpenListener> listener) override;
    void setRateControlListener(std::weak_ptr<IRateControlListener> listener) override;
    void setText(std::string text) override;
    int setStrParam(int key, std::string value) override;
    int setIntParam(int key, int value) override;
    void setRecvTimeout(int ms) override;
    int open(const SocketAddr* address, int timeoutMs) override;
    int send(const unsigned char* data, int length) override;
    int setFrameProcessInfo(const unsigned char* data, int length, int type) override;
    int sendFrame(const unsigned char* data, int length, int type) override;
    int getInfo(int type, void* out, int length) override;
    void close() override;

    // Parameter keys of setIntParam handled here.
    static constexpr int kParamFastOpen = 13;
    static constexpr int kParamRunMode = 14;
    // Frame types from this value on are stream frames (innerSendStreamFrame).
    static constexpr int kStreamFrameTypeBase = 100;
    static constexpr int kFrameProcessInfoType = 101;
    // The most bytes a connection of either kind ever holds for sending
    // (TcpConnection::kSendRoomBytes, BsxSendBacklog::kRoomBytes): a frame
    // that with the kind's framing (innerSendOverheadBytes) is longer can
    // never be taken. sendFrame refuses it with kSessionErrFrameTooLarge
    // (-12050) at once and on every try, and the session goes on; a frame
    // within the limit is refused (-12028, "full") only while the room is
    // taken. The single sessions take frames of up to 4 MiB, the stream
    // session of up to 4 MiB less its 12-byte header.
    static constexpr int kMaxFrameBytes = 4 * 1024 * 1024;
    // The longest frame this kind takes.
    int maxFrameBytes() const { return kMaxFrameBytes - innerSendOverheadBytes(); }
    // A send buffer that grew past this for one frame is freed once the frame
    // is handed on, so that a run of long frames does not leave every pooled
    // buffer that long.
    static constexpr int kSendPoolKeepBytes = 64 * 1024;

    int sessionKind() const { return m_sessionKind; }
    int recvTimeoutMs() const { return m_recvTimeoutMs.load(); }
    int tickIntervalMs() const { return m_tickIntervalMs.load(); }
    int quietTimeMs() const { return m_quietTimeMs.load(); }
    bool errorReported() const { return m_errorReported.load(); }
    // A copy of the statistics record.
    SessionStat statSnapshot() const;

protected:
    // Hooks filled by the derived kinds (input/output thread unless noted).
    // Caller's thread.
    virtual void innerSetStrParam(int key, const std::string& text) {}
    // Caller's thread.
    virtual void innerSetIntParam(int key, int value) {}
    virtual int innerGetInfo(int type, void* out, int length);
    // Frames of types below 100; returns the bytes sent or a negative code.
    virtual int innerSendFrame(const unsigned char* data, int length, int type) = 0;
    // Caller's thread, under the session lock.
    virtual int innerOpenSession(const SocketAddr* address, int timeoutMs) = 0;
    virtual int innerSendHandshakeReq(const std::shared_ptr<Connection>& connection,
                                      const unsigned char* data, int length) = 0;
    // Every connection on every tick; flags as checkConnectionAlive's, plus 8
    // when the session has been quiet.
    virtual int innerCheckInterval(const std::shared_ptr<Connection>& connection, int flags) = 0;
    virtual void innerOnConnectionOpen(const std::shared_ptr<Connection>& connection) = 0;
    virtual void innerOnConnectionClose(const std::shared_ptr<Connection>& connection) = 0;
    virtual int innerOnConnectionRecv(const std::shared_ptr<Connection>& connection,
                                      std::shared_ptr<DataWrapper> buffer) = 0;
    virtual void innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>& connection) = 0;
    virtual int innerOnSessionError(const std::shared_ptr<Connection>& connection, int code,
                                    const std::string& text) = 0;
    virtual void innerOnSessionReadDone(const std::shared_ptr<Connection>& connection) = 0;
    virtual void innerOnSendResult(const std::shared_ptr<Connection>& connection, int length, int result) = 0;
    // Frames of types 100 and above; the base sends nothing and returns length.
    virtual int innerSendStreamFrame(const unsigned char* data, int length, int type) { return length; }
    // How many more bytes of frames the connection(s) a frame goes to take
    // now (Connection::sendRoomBytes); sendFrame refuses a frame that the
    // frames already posted and it would pass. Caller's thread, under the
    // session lock. The base has no bound of its own.
    virtual int64_t innerSendRoomBytes() const { return Connection::kSendRoomUnbounded; }
    // How many more frames the kind takes now beside those posted (a store
    // bounded in frames); as innerSendRoomBytes, with the same thread and
    // lock. The base has no bound of its own.
    virtual int64_t innerSendRoomFrames() const { return Connection::kSendRoomUnbounded; }
    // Bytes that a frame takes of that room beside its own (the framing a
    // kind adds when it hands the frame on), so that a run of short frames
    // cannot take several times the room. Any thread; the base adds none.
    virtual int innerSendOverheadBytes() const { return 0; }
    // Makes, configures and opens one connection and enters it into the map;
    // its id is stored through connId. 0 when the open is under way, else the
    // connection's open error (nothing enters the map). Any thread: the
    // connection itself is opened on the input/output thread (this call waits
    // for that when made elsewhere).
    virtual int openConnection(const ConnectionOptions& options, int* connId);
    // Makes the connection openConnection configures and opens: a
    // TcpConnection or a BriselConnection. Tests put their own here.
    virtual std::shared_ptr<Connection> createConnection(const ConnectionOptions& options);

    // Services for the derived kinds.
    int sendHandshakeReq(const std::shared_ptr<Connection>& connection, int connId);
    int processHandshakeRsp(const std::shared_ptr<Connection>& connection, const unsigned char* data,
                            int length);
    // -401 when the id is not in the map, else the connection's send result.
    int sendToConnection(int connId, const unsigned char* data, int length);
    std::shared_ptr<Connection> getConnection(int connId) const;
    // The connections of the map, in map order, at the moment of the call.
    std::vector<std::shared_ptr<Connection>> connectionsSnapshot() const;
    // Posted to the input/output thread.
    void clearConnId(int connId, bool cancelTimer);
    void callbackTryCloseMobileChannel(int keepConnId);
    // The session is usable: re-arms the tick, posts onOpen.
    void callbackOpen();
    // The first error ends the session (later ones are only logged).
    void callbackError(int code, const std::string& message);

    // Statistics and the tick.
    void onTimerCheck();
    int checkRecvTimeout(int64_t nowMs, bool byNet);
    // The open time-out covers the whole opening, the relay-proxy handshake
    // included: until callbackOpen, a session opened more than the open
    // time-out before nowMs ends with -12038 and drops its connections.
    // Returns -1 when it ended the session, else 0.
    int checkOpenTimeout(int64_t nowMs);
    void collectConnectionStat(const std::shared_ptr<Connection>& connection);
    void printConnectionStat(bool final);
    void callbackStat();
    // Runs f on the record under its lock; f must not reach the statistics again.
    void withStat(const std::function<void(SessionStat&)>& f);

    bool handshakeEnabled() const { return m_handshakeEnabled.load(); }
    std::string text() const;
    std::weak_ptr<IMultiChannelSessionCallback> callback() const;
    const std::shared_ptr<MemoryPool<DataWrapper>>& recvPool() const { return m_recvPool; }
    const std::shared_ptr<MemoryPool<BriselTimer>>& sessionTimerPool() const { return m_timerPool; }
    // Transport milliseconds of the last delivered block, 0 before open.
    void setLastRecvTime(int64_t ms) { m_lastRecvTimeMs.store(ms); }
    int64_t lastRecvTime() const { return m_lastRecvTimeMs.load(); }

    // Transport time in milliseconds.
    static int64_t nowMs();

private:
    class MultiChannelTimerDelegate;
    class ConnectionCallbackImpl;
    friend class ConnectionCallbackImpl;
    friend class MultiChannelTimerDelegate;

    int onConnectionRecv(const std::shared_ptr<Connection>& connection, std::shared_ptr<DataWrapper> buffer);
    void sendTask(const std::shared_ptr<DataWrapper>& buffer, int type);
    void closeTask();
    void armTickTimer(int64_t delayMs);
    // The tick interval, or less while the open time-out comes sooner.
    int64_t nextTickDelayMs(int64_t nowMs) const;
    // Empties the map on the input/output thread (posted).
    void dropAllConnections();
    void cancelTickTimer();
    void setRunMode(int mode);
    // Records a connection that opened: map entry, counts, second-channel kind.
    void addConnection(int connId, const std::shared_ptr<Connection>& connection, bool useTcp);

    std::atomic<bool> m_handshakeEnabled{false};
    mutable std::mutex m_paramMutex;  // guards the strings and listener pointers below
    std::string m_text;
    std::weak_ptr<IMultiChannelSessionCallback> m_callback;
    std::weak_ptr<ISessionStatListener> m_statListener;
    std::weak_ptr<IHandshakeListener> m_handshakeListener;
    std::weak_ptr<IFastOpenListener> m_fastOpenListener;

    const std::shared_ptr<MemoryPool<DataWrapper>> m_recvPool;  // process-wide
    ConnectionMap m_connections;
    std::atomic<int64_t> m_lastRecvTimeMs{0};

    // The record, the statistics lines and the tick's pass over the map.
    SessionStatistics m_statistics;

    const std::shared_ptr<MemoryPool<BriselTimer>> m_timerPool;  // process-wide
    MemoryPool<DataWrapper> m_sendPool;                          // copies of outgoing frames
    const int m_sessionKind;
    Lock m_lock;
    std::shared_ptr<ConnectionCallbackImpl> m_connectionCallback;
    std::shared_ptr<MultiChannelTimerDelegate> m_timerDelegate;
    std::shared_ptr<BriselTimer> m_tickTimer;  // armed and cancelled on the input/output thread

    std::atomic<int> m_recvTimeoutMs{30000};
    std::atomic<int> m_quietTimeMs{15000};
    std::atomic<int> m_tickIntervalMs{10000};
    std::atomic<int> m_fastOpenSetting{0};
    std::atomic<bool> m_errorReported{false};
    std::atomic<bool> m_finishedSendLogged{false};  // the refused-send line, once per open
    std::atomic<bool> m_tooLargeLogged{false};      // the never-fitting frame's line, once per open
    // Bytes of frames posted to the input/output thread and not yet handed
    // to a connection.
    std::atomic<int64_t> m_postedSendBytes{0};
    std::atomic<int64_t> m_postedSendFrames{0};    // the frames of m_postedSendBytes
    std::atomic<bool> m_roomRefusalLogged{false};  // once per run of refused frames
    std::atomic<bool> m_openReported{false};       // callbackOpen ran since open
    std::atomic<int64_t> m_openStartMs{0};         // transport ms of open, 0 before
    std::atomic<int> m_openTimeoutMs{0};           // of the last open; <= 0: none of the session's own
};

}  // namespace brisel
