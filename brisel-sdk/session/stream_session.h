#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/session/multi_channel_session.h"

namespace brisel {

class ACProtocolAdapter;
class IRateControl;
class MultiChannelChecker;

// The session kind that carries one byte stream over several connections at
// once. Everything on its connections is framed by the stream protocol
// (through one ACProtocolAdapter): frames from every channel are reassembled
// and delivered in order, user data go out on the current send channel or on
// all of them. The first connection is the master: the session is open when
// the master's relay-proxy handshake succeeds, and only an error of the master
// reaches the user; other channels that fail are just dropped.
//
// When the peer's handshake shows that it takes upstream data on several
// channels, the dual-channel control (DoubleControl) watches the round trips
// and chooses the send channel, whether frames go out on every channel, and
// when stored frames are resent. A second-channel checker may add connections
// over a second network.
//
// Threads: the facade operations on the caller's thread; innerOpenSession
// hands its work to the input/output thread and waits for it, so the adapter,
// the rate controller and the connection bookkeeping are touched on the
// input/output thread only. Delivery to the user on the callback thread;
// second-channel checks and mobile-listener notices on the logic thread. The
// parameters are atomics, read on any thread.
class StreamSession : public MultiChannelSession {
public:
    // The process-wide pools, shared as the base keeps them.
    StreamSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                  std::shared_ptr<MemoryPool<BriselTimer>> timerPool);
    ~StreamSession() override;

    // Integer parameters (setIntParam).
    enum Param : int {
        kParamMainConnections = 2,    // connections on the main network, master included (2)
        kParamSecondConnections = 3,  // connections on a second network (1)
        kParamMainProtocol = 5,       // 1 all BSX, 2 all TCP, else TCP master and alternating extras (0)
        kParamSecondProtocol = 6,     // 1 BSX, 2 TCP, else alternating from TCP (0)
        kParamAccepted = 8,           // accepted, no effect
        kParamMobileAdapterFlag = 10,
        kParamSendOnAllChannels = 11,
        kParamSecondChannelCheck = 12,
        kParamMobileTrafficFlag = 15,
    };
    // String parameter with the second-channel request text.
    static constexpr int kStrParamRequestText = 1;
    // getInfo type of the 288-byte statistics record.
    static constexpr int kInfoSessionStat = 260;
    // Port of a second-channel proxy address given without one.
    static constexpr int kDefaultSecondChannelPort = 20006;

    // Reads a second channel's proxy address as the scheduling service gives
    // it: "a.b.c.d:port", or "a.b.c.d" for kDefaultSecondChannelPort. False
    // for anything else (the text is outside input).
    static bool parseChannelAddress(const std::string& text, SocketAddr* out);

    void setMobileListener(std::weak_ptr<IMobileListener> listener) override;
    void setRateControlListener(std::weak_ptr<IRateControlListener> listener) override;

    // For tests and statistics; read on any thread.
    int masterId() const { return m_masterId.load(); }
    bool rateControlActive() const { return m_rateControlActive.load(); }
    int currentSendChannel() const { return m_currentSendChannel.load(); }

protected:
    void innerSetStrParam(int key, const std::string& text) override;
    void innerSetIntParam(int key, int value) override;
    int innerGetInfo(int type, void* out, int length) override;
    int innerSendFrame(const unsigned char* data, int length, int type) override;
    // The room a frame needs: the master's connection, and with the rate
    // control on also the current send channel's and the upstream store's,
    // which keeps every frame until the peer acknowledges it (a frame that
    // another channel misses stays stored for a resend). A frame beyond
    // them is refused by sendFrame (-12028) and the session goes on; one
    // longer than kMaxFrameBytes less the header never fits (-12050).
    int64_t innerSendRoomBytes() const override;
    // With the rate control on, the frames the upstream store still takes.
    int64_t innerSendRoomFrames() const override;
    // The longest header the stream protocol puts before a frame.
    int innerSendOverheadBytes() const override;
    int innerOpenSession(const SocketAddr* address, int timeoutMs) override;
    int innerSendHandshakeReq(const std::shared_ptr<Connection>& connection, const unsigned char* data,
                              int length) override;
    int innerCheckInterval(const std::shared_ptr<Connection>& connection, int flags) override;
    void innerOnConnectionOpen(const std::shared_ptr<Connection>& connection) override;
    void innerOnConnectionClose(const std::shared_ptr<Connection>& connection) override;
    int innerOnConnectionRecv(const std::shared_ptr<Connection>& connection,
                              std::shared_ptr<DataWrapper> buffer) override;
    void innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>& connection) override;
    int innerOnSessionError(const std::shared_ptr<Connection>& connection, int code,
                            const std::string& text) override;
    void innerOnSessionReadDone(const std::shared_ptr<Connection>& connection) override;
    void innerOnSendResult(const std::shared_ptr<Connection>& connection, int length, int result) override {}
    int innerSendStreamFrame(const unsigned char* data, int length, int type) override;

private:
    class ACProtocolAdapterListener;
    class RateControlListener;
    class RateControlTimerDelegate;
    class MultiChannelCheckerCallback;
    friend class ACProtocolAdapterListener;
    friend class RateControlListener;
    friend class RateControlTimerDelegate;
    friend class MultiChannelCheckerCallback;

    // innerOpenSession's work, on the input/output thread.
    int openOnIoThread(const SocketAddr& address, int timeoutMs);
    void openMultiConnection(const SocketAddr& address, int count, int protocol, bool firstUseTcp,
                             int64_t networkId, int networkType);
    void checkMultiChannel();
    void onCheckResult(const std::string& address, int64_t networkId, bool mobile);
    int dealWithRecvNetACData(const std::shared_ptr<Connection>& connection, const DataWrapper& buffer);
    int tryRecvHandshakeRsp(const std::shared_ptr<Connection>& connection);
    int tryRecvACData(const std::shared_ptr<Connection>& connection);
    // Once per connection: drops it from the adapter, the rate controller and
    // the map. False when it was cleared before.
    bool clearConnInfo(const std::shared_ptr<Connection>& connection);
    void onRateControlTimer(int reason);
    // A write on a channel other than the master failed with code. Such a
    // channel must not end the session: the write counts as done (the frame
    // goes on to the other channels and is kept for a resend), a channel
    // whose send backlog is full just misses this frame (its connection takes
    // whole writes only, so its framing stays intact), and any other failure
    // removes the channel, after the protocol step under way. Returns length.
    int onChannelSendFailed(int connId, int code, int length);
    // The stream protocol names channels with 16 bits; connection ids grow
    // past that in a long-lived process. The connection id of a channel as
    // the protocol reports it (the id itself when no connection matches).
    int connIdOfChannel(int channel) const;
    // Posts one notice to the mobile listener on the logic thread.
    void postToMobileListener(std::function<void(IMobileListener&)> notice);

    std::shared_ptr<RateControlTimerDelegate> m_rateControlTimerDelegate;
    std::shared_ptr<BriselTimer> m_rateControlTimer;  // armed on the input/output thread only
    std::shared_ptr<ACProtocolAdapterListener> m_adapterListener;
    std::shared_ptr<ACProtocolAdapter> m_adapter;  // input/output thread only (after construction)
    std::shared_ptr<MultiChannelCheckerCallback> m_checkerCallback;
    std::shared_ptr<MultiChannelChecker> m_checker;
    std::shared_ptr<IRateControl> m_rateControl;  // made by the open; input/output thread only
    std::shared_ptr<RateControlListener> m_rateControlListener;

    std::atomic<int> m_masterId{-1};
    int m_lastDeliveryChannel = -1;  // input/output thread only
    SocketAddr m_address;            // kept for the extra connections; input/output thread only
    std::atomic<int> m_masterNetType{0};
    int64_t m_openTimeMs = 0;  // input/output thread only

    std::atomic<int> m_mainConnections{2};
    std::atomic<int> m_secondConnections{1};
    std::atomic<int> m_mainProtocol{0};
    std::atomic<int> m_secondProtocol{0};
    std::atomic<bool> m_secondChannelCheck{true};
    std::atomic<bool> m_usingSecondChannel{false};
    std::atomic<bool> m_rateControlActive{false};
    std::atomic<bool> m_sendOnAllChannels{false};
    std::atomic<bool> m_mobileTrafficFlag{false};
    std::atomic<int> m_currentSendChannel{0};

    std::mutex m_mobileMutex;  // guards m_mobileListener
    std::weak_ptr<IMobileListener> m_mobileListener;
};

}  // namespace brisel
