#pragma once

// The network connection of one game session. open probes the relay proxy
// for the transports it offers, draws the transport (proto_choice.h), makes
// the matching NetRelay client and connects it; the session is then
// authorised at the proxy (TCP and UDP: the request sent here on onOpen;
// multi-channel: by the client itself) or, with "game:connect_cgs_directly",
// connects straight to the TCP port the game server names over HTTP
// (direct_connect.h). Every received block goes to the data listeners and
// then to the frame reader (frame_reader.h), which dispatches the frames.
//
// Authorisation outcome, told to the data listeners through onAuth: 0 once
// accepted (after onOpen in every case); the proxy's refusal, or -2 for a
// reply that does not read as one. After a refusal nothing more of that
// connection is read and the transport client is closed on a thread of the
// protocol's own (onClose(0, 0) follows); the owner may reconn.
//
// A connection that ends before it ever opened is told as onOpen(code,
// subCode) with a non-zero code (the TCP client's connect failures, a
// multi-channel session that never opened), never as onClose.
//
// Threads and locks: open, reconn, closeNet and shutdown run on the
// session's control thread; send on any thread; the NetRelayCallback slots
// on the client's delivery thread. The first lock guards open, shutdown and
// the listener lists, the second the client pointer and every send; the
// first is always taken before the second. A client is closed outside the
// second lock, so a send or the authorisation on the delivery thread never
// holds up its close. Listeners are added before open (the audio list also
// from a control listener's call); the lists are emptied by shutdown.

#include "gamelink/base/thread_checker.h"
#include "gamelink/game/error_helper.h"
#include "gamelink/game/frame_reader.h"
#include "gamelink/gamebase/game_protocol_listener.h"
#include "netrelay/net_relay_callback.h"
#include "netrelay/net_relay_client.h"
#include "netrelay/net_relay_types.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace cg::client::game {

class GameProtocol : public NetRelay::NetRelayCallback {
public:
    // Receive timeouts of the client, ms.
    static constexpr int kRecvTimeoutReconnectMs = 8000;
    static constexpr int kRecvTimeoutMs = 16000;
    // Proxy modes passed to the proxy request builders.
    static constexpr int kProxyModeAnswered = 3;
    static constexpr int kProxyModeUnanswered = 1;

    GameProtocol();
    ~GameProtocol() override;

    GameProtocol(const GameProtocol&) = delete;
    GameProtocol& operator=(const GameProtocol&) = delete;

    // Blocking (the proxy probe, the direct connection's HTTP request).
    // True at once when a client exists. On failure the error record holds
    // 60104 (transport library), 60102 (no client), 60103 (direct
    // connection) or 60105 (the client's open, sub-code its result), and the
    // protocol is shut down (no client, no listeners). Removes
    // "magicnumber.bin" from the working folder on every path but the first.
    bool open(const std::string& deviceId, const std::string& userId, const std::string& sessionKey,
              const std::string& proxyIp, int proxyPort, const std::string& cgsIp, const std::string& option,
              const std::string& gameId, cg::client::error::ErrorHelper& error);
    // Closes the client and opens a new one with the stored arguments; a
    // failure is logged and reported with the error record.
    bool reconn(cg::client::error::ErrorHelper& error);
    // Hands a built frame (or the authorisation request) to the client.
    bool send(const uint8_t* data, int length);
    // Closes and deletes the client, empties the receive cache and clears
    // the authorised flag. onClose has been delivered when it returns.
    void closeNet();
    // closeNet, the transport library's cleanup, and all lists emptied.
    void shutdown();

    // The transport drawn for the abilities from the cloud configuration.
    int chooseproto(const NetRelay::ProxyAbility& ability);

    void addDataListener(GameProtocolDataListener* listener);
    void addControlListener(GameProtocolControlListener* listener);
    void addAudioListener(GameProtocolAudioListener* listener);
    void removeAudioListener(GameProtocolAudioListener* listener);
    void addVideoListener(GameProtocolVideoListener* listener);
    void addOutputListener(GameProtocolOutputListener* listener);
    void addCryptoListener(GameProtocolCryptoListener* listener);
    void addImeListener(GameProtocolImeListener* listener);
    void setProtoStreamWriter(ProtoStreamWriter writer);

    // What open decided.
    int protoType() const { return m_protoType.load(); }
    int proxyMode() const { return m_proxyMode.load(); }
    NetRelay::ProxyAbility ability() const;
    bool authorised() const { return m_authorised.load(); }
    // Frames the server sent that were dropped unread, by reason, over the
    // protocol's life (any thread).
    GameFrameDrops frameDrops() const { return m_reader.drops(); }

    // NetRelayCallback, on the client's delivery thread. Every onRecv of one
    // client comes on one thread (checked); onOpen and onClose may come on
    // another of the client's threads.
    void onOpen(int code, int subCode) override;
    void onRecv(const unsigned char* data, int length) override;
    void onDebugRecv(const unsigned char* data, int length) override;
    void onClose(int code, int subCode) override;

private:
    bool netOpen(cg::client::error::ErrorHelper& error);
    bool connectCGSDirectly(NetRelay::NetRelayClient* client);
    bool authorize();
    // Reads one proxy reply at the cache's front; false to stop reading.
    bool parseProxy();
    // Ends the connection the proxy refused: nothing more is read from it,
    // and its client is closed on the closer thread.
    void refuse(int result, int value, const std::string& message);
    void closeClientIf(NetRelay::NetRelayClient* client);
    void joinCloser();
    void tellAuth(int result, int value, const std::string& message);

    std::recursive_mutex m_firstLock;
    std::string m_deviceId, m_userId, m_sessionKey, m_proxyIp, m_cgsIp, m_option, m_gameId;
    int m_proxyPort = 0;
    std::atomic<int> m_proxyMode{kProxyModeUnanswered};

    mutable std::recursive_mutex m_secondLock;
    NetRelay::NetRelayClient* m_client = nullptr;  // owned; guarded by m_secondLock
    NetRelay::ProxyAbility m_ability{false, false, false};
    std::atomic<int> m_protoType{NetRelay::kNetRelayProtoTcp};

    // State of the current connection, reset by netOpen.
    std::atomic<bool> m_authorised{false};
    std::atomic<bool> m_refused{false};            // the proxy refused: nothing more is read
    std::atomic<bool> m_connected{false};          // onOpen(0) seen
    std::atomic<bool> m_closingClient{false};      // our own close is under way
    std::atomic<bool> m_directAuthPending{false};  // onAuth(0) of the direct connection waits for onOpen
    // The client is the plain TCP one of a reconnection ("Reconnect=1"),
    // whatever protoType says: it authorises with the proxy like any TCP
    // client, as only the multi-channel client authorises by itself.
    std::atomic<bool> m_reconnectTcp{false};

    GameProtocolListeners m_listeners;
    GameFrameReader m_reader{m_listeners};  // delivery thread; cleared once the client is closed
    // The thread that delivers one client's blocks (onRecv): bound by the
    // first block, detached when that client is gone.
    cg::client::ThreadChecker m_deliveryThread{cg::client::ThreadChecker::kBindOnFirstUse};
    int m_recvLogged = 0;  // bytes counted for the first "debug onrecv" lines
    int m_debugRecvLogged = 0;

    std::mutex m_closerMutex;  // guards m_closer
    std::thread m_closer;      // closes a refused connection's client
};

// The log sink handed to NetRelay: "[Brisel]<line>" through report_log, with
// the transport's levels 0, 1 -> 0; 2 -> 2; 3 -> 4; 4, 5 -> 8; others 0.
int BriselLogCallBack(int level, const char* line);

}  // namespace cg::client::game
