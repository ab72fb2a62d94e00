/*
 * Runs the connection of one game session, from choosing a transport to passing received bytes on.
 * open probes the proxy, picks a transport and calls netOpen, which creates the NetRelay client,
 * stores it in m_client and connects it; reconn repeats the netOpen part with the stored
 * arguments. Events come back on the client's threads: onOpen starts authorisation, onRecv fills
 * the cache, parseProxy reads the reply at its front, and frames follow. A refusal closes on
 * another thread, so closeNet and closeClientIf both take m_client under the second lock, and
 * whichever gets it deletes the client.
 */
#include "gamelink/game/game_protocol.h"

#include "gamelink/game/direct_connect.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/proto_choice.h"
#include "gamelink/gamebase/game_services.h"
#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"
#include "outside/configvault/config_keys.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/http.h"

#include <algorithm>
#include <cstdio>

namespace cg::client::game {

namespace {

constexpr const char* kOpen = "cg::client::game::GameProtocol::open";
constexpr const char* kNetOpen = "cg::client::game::GameProtocol::netOpen";
constexpr const char* kReconn = "cg::client::game::GameProtocol::reconn";
constexpr const char* kSend = "cg::client::game::GameProtocol::send";
constexpr const char* kAuthorize = "cg::client::game::GameProtocol::authorize";
constexpr const char* kDirect = "cg::client::game::GameProtocol::connectCGSDirectly";
constexpr const char* kOnOpen = "cg::client::game::GameProtocol::onOpen";
constexpr const char* kOnRecv = "cg::client::game::GameProtocol::onRecv";
constexpr const char* kParseProxy = "cg::client::game::GameProtocol::parseProxy";
constexpr const char* kBrisel = "cg::client::game::BriselLogCallBack";

// Logged for the first received bytes only.
constexpr int kDebugRecvBytes = 100;

// The value starts as the fallback, so a process without a storage instance gets the fallback
// rather than an error. readIntSetting works the same way.
bool readBoolSetting(const char* key, bool fallback) {
    bool value = fallback;
    if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getBool(key, &value);
    return value;
}

int readIntSetting(const char* key, int fallback) {
    int value = fallback;
    if (auto* storage = cg::sys::config::StorageFactory::instance()) storage->getInt(key, &value);
    return value;
}

}  // namespace

// Turns the transport's levels into gameLog's. A warning line "x" arrives as level 3 and is logged
// with kLogWarning as "[Brisel]x"; a null line is logged as empty text, since "%s" must not be
// given a null pointer.
int BriselLogCallBack(int level, const char* line) {
    int mapped = 0;
    switch (level) {
        case 2:
            mapped = kLogInfo;
            break;
        case 3:
            mapped = kLogWarning;
            break;
        case 4:
        case 5:
            mapped = kLogError;
            break;
        default:
            mapped = 0;
            break;
    }
    gameLog(mapped, kBrisel, "[Brisel]%s", line ? line : "");
    return 0;
}

GameProtocol::GameProtocol() = default;

// closeNet may wait on the closer thread, whose lambda holds this object's pointer, so the join
// has to be over before the members go. Destroying a std::thread that is still joinable would end
// the process. The transport library's cleanup is not done here but in shutdown.
GameProtocol::~GameProtocol() {
    closeNet();
    joinCloser();
}

// Takes the second lock because open writes m_ability while holding it; a caller during open waits
// until the probe and the connect call are done.
NetRelay::ProxyAbility GameProtocol::ability() const {
    std::lock_guard<std::recursive_mutex> lock(m_secondLock);
    return m_ability;
}

// ---- listeners -----------------------------------------------------------------

void GameProtocol::addDataListener(GameProtocolDataListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.data.push_back(listener);
}

void GameProtocol::addControlListener(GameProtocolControlListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.control.push_back(listener);
}

void GameProtocol::addAudioListener(GameProtocolAudioListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.audio.push_back(listener);
}

// Removes every entry equal to the pointer. The add methods don't check for duplicates, so a
// listener added twice is called twice, and one removal takes out both. A pointer that isn't in
// the list changes nothing.
void GameProtocol::removeAudioListener(GameProtocolAudioListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    auto& list = m_listeners.audio;
    list.erase(std::remove(list.begin(), list.end(), listener), list.end());
}

void GameProtocol::addVideoListener(GameProtocolVideoListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.video.push_back(listener);
}

void GameProtocol::addOutputListener(GameProtocolOutputListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.output.push_back(listener);
}

void GameProtocol::addCryptoListener(GameProtocolCryptoListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.crypto.push_back(listener);
}

void GameProtocol::addImeListener(GameProtocolImeListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    if (listener) m_listeners.ime.push_back(listener);
}

void GameProtocol::setProtoStreamWriter(ProtoStreamWriter writer) {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    m_reader.setProtoStreamWriter(std::move(writer));
}

// ---- open and close ------------------------------------------------------------

int GameProtocol::chooseproto(const NetRelay::ProxyAbility& ability) {
    GameCloudConfig config;
    const bool present = gameGlobalCloudConfig(&config);
    return chooseProto(ability, present ? &config : nullptr, drawSeededByTime);
}

bool GameProtocol::open(const std::string& deviceId, const std::string& userId, const std::string& sessionKey,
                        const std::string& proxyIp, int proxyPort, const std::string& cgsIp,
                        const std::string& option, const std::string& gameId,
                        cg::client::error::ErrorHelper& error) {
    // A closer still winding down a refused client takes the second lock.
    joinCloser();
    // First lock before second, the order the whole class keeps. Both stay held through the probe
    // and the connect call, so a send from another thread waits and then sees either a client that
    // was opened or none.
    std::unique_lock<std::recursive_mutex> first(m_firstLock);
    std::unique_lock<std::recursive_mutex> second(m_secondLock);
    // An existing client wins: the new arguments are dropped, not stored, so a later reconn still
    // uses those of the first successful open.
    if (m_client != nullptr) return true;

    m_deviceId = deviceId;
    m_userId = userId;
    m_sessionKey = sessionKey;
    m_proxyIp = proxyIp;
    m_proxyPort = proxyPort;
    m_cgsIp = cgsIp;
    m_option = option;
    m_gameId = gameId;
    m_authorised.store(false);

    bool ok = true;
    // Set before init so that lines logged during init already reach BriselLogCallBack.
    NetRelay::NetRelayApi::setLogCallback(BriselLogCallBack);
    const int initResult = NetRelay::NetRelayApi::init();
    if (initResult != 0) {
        gameLog(kLogError, kOpen, "NetRelay::Init failed, code:%d", initResult);
        char text[64];
        std::snprintf(text, sizeof text, "NetRelay::Init failed, code:%d", initResult);
        error.set(kProcessNetInitFailed, 0, text);
        ok = false;
    }

    if (ok) {
        NetRelay::ProxyAbility ability{false, false, false};
        int socketError = 0;
        // A failed probe doesn't fail the open. It only leaves the choice at TCP and the proxy
        // mode at kProxyModeUnanswered, and the connection is tried all the same.
        const int probe = NetRelay::NetRelayApi::queryProxyAbility(m_proxyIp.c_str(), ability, socketError);
        if (probe == 0) {
            m_ability = ability;
            gameLog(kLogInfo, kOpen, "proxy ability,tcp:%d,udp:%d,multi:%d", ability.tcp, ability.udp,
                    ability.multi);
            m_protoType.store(chooseproto(ability));
            gameLog(kLogInfo, kOpen, "choose net: %d", m_protoType.load());
            m_proxyMode.store(kProxyModeAnswered);
        } else {
            gameLog(kLogWarning, kOpen, "query proxy ability failed:%d %d", probe, socketError);
            m_protoType.store(NetRelay::kNetRelayProtoTcp);
            m_proxyMode.store(kProxyModeUnanswered);
        }
        // Only the rate control acts on it; the session's own slot is empty.
        for (GameProtocolVideoListener* listener : m_listeners.video)
            listener->setNetProto(m_proxyMode.load());
        ok = netOpen(error);
    }

    if (!ok) {
        // The second lock must be free before shutdown, because closeNet may join the closer
        // thread and closeClientIf needs that lock on it. Holding it here would leave the two
        // waiting for each other.
        second.unlock();
        first.unlock();
        shutdown();
    }
    // The result is ignored, so a file that isn't there makes no difference to what open returns.
    std::remove("magicnumber.bin");
    return ok;
}

bool GameProtocol::netOpen(cg::client::error::ErrorHelper& error) {
    // These flags are reset before the new client exists, because its callbacks may run before
    // client->open has returned. m_authorised is not among them: open clears it itself, and reconn
    // does so through closeNet.
    m_connected.store(false);
    m_refused.store(false);
    m_closingClient.store(false);
    m_directAuthPending.store(false);
    m_recvLogged = 0;
    m_debugRecvLogged = 0;

    const int protoType = m_protoType.load();
    NetRelay::NetRelayClient* client = nullptr;
    bool byProtoType = true;
    // A plain substring search over the option text, so "gid=1&Reconnect=1" turns it on wherever
    // the words stand. The flag is kept for onOpen, which can't tell from m_protoType that the
    // client is a TCP one.
    m_reconnectTcp.store(m_option.find("Reconnect=1") != std::string::npos);
    if (m_reconnectTcp.load()) {
        client = NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp);
        gameLog(kLogInfo, kNetOpen, "net reconnect client use tcp");
        byProtoType = false;
    } else {
        // The range test relies on the UDP and multi-channel values lying next to each other in
        // the enum. For TCP it fails first, so the setting isn't read; there authorize passes the
        // setting to the proxy instead.
        const bool rateControlOff = protoType >= NetRelay::kNetRelayProtoBsxSingle &&
                                    protoType <= NetRelay::kNetRelayProtoMultiNoTcp &&
                                    readBoolSetting(cg::sys::config::keys::kGameRateControlOff,
                                                    cg::sys::config::keys::kGameRateControlOffDefault);
        switch (protoType) {
            case NetRelay::kNetRelayProtoTcp:
                client = NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp);
                break;
            case NetRelay::kNetRelayProtoBsxSingle:
                client = NetRelay::NetRelayApi::createMultiClient(rateControlOff, m_userId, m_sessionKey,
                                                                  m_cgsIp, m_option, 1, false);
                break;
            case NetRelay::kNetRelayProtoMultiTcp:
                client = NetRelay::NetRelayApi::createMultiClient(rateControlOff, m_userId, m_sessionKey,
                                                                  m_cgsIp, m_option, 3, false);
                break;
            case NetRelay::kNetRelayProtoMultiNoTcp:
                client = NetRelay::NetRelayApi::createMultiClient(rateControlOff, m_userId, m_sessionKey,
                                                                  m_cgsIp, m_option, 3, true);
                break;
            default:
                gameLog(kLogWarning, kNetOpen, "proto type is not in all type:%d", protoType);
                client = NetRelay::NetRelayApi::createNetClient(
                    static_cast<NetRelay::NetRelayProtoType>(protoType));
                break;
        }
    }
    if (client == nullptr) {
        gameLog(kLogError, kNetOpen, "create net client failed, proto:%d", protoType);
        error.set(kProcessNetClientFailed, 0, "create net client failed");
        return false;
    }
    if (byProtoType) {
        if (client->getProtoType() != protoType) {
            gameLog(kLogWarning, kNetOpen, "proto type is not in expect, expect:%d, in fact:%d", protoType,
                    client->getProtoType());
            // Adopts what the client really runs, because onOpen and authorize decide by
            // m_protoType. If 4 was wanted and the client reports 1, onOpen must send the request
            // itself; with 4 left in place it would take the session as authorised already.
            m_protoType.store(client->getProtoType());
        }
        // Only here: the reconnection's TCP client keeps protoType, which
        // would name a transport it does not run.
        gameLog(kLogInfo, kNetOpen, "net client use proto:%d", m_protoType.load());
    }

    NetRelay::NetRelayClient* previous = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_secondLock);
        previous = m_client;
        // The pointer is stored before client->open is called: onOpen may authorise through send,
        // which fails while m_client is null.
        m_client = client;
    }
    if (previous) {
        previous->close();
        delete previous;
    }
    gameLog(kLogInfo, kNetOpen, "proxy ip : %s, proxy port : %d", m_proxyIp.c_str(), m_proxyPort);

    GameCloudConfig config;
    const bool reconnectEnable = gameGlobalCloudConfig(&config) && config.reconnectEnable;
    // The shorter timeout of 8000 ms applies only when a cloud configuration is present and
    // enables reconnecting, so a dead connection is noticed sooner where a reconnect can follow.
    // Without a configuration it is 16000 ms.
    client->setRecvTimeout(reconnectEnable ? kRecvTimeoutReconnectMs : kRecvTimeoutMs);

    bool ok = true;
    if (readBoolSetting(cg::sys::config::keys::kGameConnectCgsDirectly,
                        cg::sys::config::keys::kGameConnectCgsDirectlyDefault)) {
        // The multi-channel transport without a TCP channel has nothing to
        // carry a plain TCP connection.
        if (m_protoType.load() == NetRelay::kNetRelayProtoMultiNoTcp) {
            ok = false;
        } else {
            // Set before connecting, because no proxy stands in between: onRecv then treats the
            // first bytes as frames instead of waiting for a proxy reply.
            m_authorised.store(true);
            ok = connectCGSDirectly(client);
        }
        if (!ok) {
            gameLog(kLogError, kNetOpen, "connect cgs directly failed.");
            error.set(kProcessDirectConnectFailed, 0, "connect cgs directly failed");
        }
    } else {
        // A non-zero result means the call was rejected at once, as port 0 is. A connect that
        // fails later still returns 0 here and is told through onClose, which turns it into a
        // failed onOpen.
        const int r = client->open(m_proxyIp.c_str(), m_proxyPort, this);
        if (r != 0) {
            gameLog(kLogError, kNetOpen, "net client open failed with %d", r);
            error.set(kProcessNetOpenFailed, r, "net client open failed");
            ok = false;
        }
    }
    if (!ok) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_secondLock);
            // The pointer is taken out of m_client before the delete, so that no send can pick up
            // a client that is being destroyed. The comparison leaves a different client in place.
            if (m_client == client) m_client = nullptr;
        }
        delete client;
    }
    return ok;
}

// Asks the game server over HTTP for its TCP port and then opens the given client on m_cgsIp with
// that port. The client stays the caller's: after a false return netOpen removes it from m_client
// and deletes it. Failures before the connect call take back the authorised flag that netOpen set.
bool GameProtocol::connectCGSDirectly(NetRelay::NetRelayClient* client) {
    const int httpPort = readIntSetting(kCgsHttpPortKey, kCgsHttpPortDefault);
    std::string url;
    if (!buildRequestGameUrl(m_cgsIp, httpPort, m_option, &url)) {
        m_authorised.store(false);
        return false;
    }
    char* body = nullptr;
    int length = 0;
    int error = 0;
    const bool got = corekit::CGHttpRequestGet(url.c_str(), &body, length, error, true, 2, 10);
    if (!got || error != 0) {
        gameLog(kLogError, kDirect, "[gamerunning]http requestGame failed. error code=%d", error);
        corekit::CGHttpFree(body);
        m_authorised.store(false);
        return false;
    }
    int port = 0;
    // The port is read into an int before the body is freed, so nothing points into the buffer
    // afterwards, and one free serves both the accepted and the rejected reply.
    const bool replied = parseRequestGameReply(body, length, &port);
    corekit::CGHttpFree(body);
    if (!replied) {
        m_authorised.store(false);
        return false;
    }
    const int r = client->open(m_cgsIp.c_str(), port, this);
    if (r != 0) {
        gameLog(kLogError, kDirect, "tcp open failed with %d", r);
        gameReportError(kProcessModule, kProcessDirectTcpOpenFailed, r,
                        "NetRelay::TCPClientFactory::create failed");
        return false;
    }
    m_authorised.store(true);
    // Told once the connection is open, so the listeners see connect before
    // authorisation as on every other path.
    m_directAuthPending.store(true);
    return true;
}

// Neither probes the proxy nor draws again, so the transport and the proxy mode stay as open left
// them. After a failure the listeners are still registered, unlike after a failed open, so the
// owner can call it again.
bool GameProtocol::reconn(cg::client::error::ErrorHelper& error) {
    gameLog(kLogInfo, kReconn, "reconnect begin");
    std::lock_guard<std::recursive_mutex> first(m_firstLock);
    // Runs before the second lock is taken, since callbacks on the client's threads may need that
    // lock to finish while the client closes.
    closeNet();
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> second(m_secondLock);
        ok = netOpen(error);
    }
    if (!ok) {
        gameLog(kLogError, kReconn, "net open failed");
        gameReportError(error.module, error.code, error.subCode, "%s", error.msg.c_str());
    }
    return ok;
}

void GameProtocol::closeNet() {
    joinCloser();
    NetRelay::NetRelayClient* client = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_secondLock);
        client = m_client;
        m_client = nullptr;
        // Marks the close as our own, so that onClose is passed on as a close even if the
        // connection never opened, and not told as a failed connect.
        if (client) m_closingClient.store(true);
    }
    if (client) {
        client->close();
        delete client;
        // The cache and the thread check belong to the delivery thread, so they are touched only
        // once the client is closed and deleted. Without the detach, the next client's first block
        // would come on a thread the checker doesn't know.
        m_reader.clear();
        m_deliveryThread.detach();
    }
    m_authorised.store(false);
    // A refusal read while the client was closing may have started the closer.
    joinCloser();
}

void GameProtocol::shutdown() {
    std::lock_guard<std::recursive_mutex> lock(m_firstLock);
    closeNet();
    NetRelay::NetRelayApi::cleanup();
    // The lists are emptied last, so that the onClose delivered during closeNet still reaches the
    // data listeners.
    m_listeners.clear();
}

// Runs on the closer thread. The argument is only compared until it proves to be the current
// client: if closeNet took the pointer first, the object may be gone already, and the method
// returns without touching it.
void GameProtocol::closeClientIf(NetRelay::NetRelayClient* client) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_secondLock);
        if (client == nullptr || m_client != client) return;
        m_client = nullptr;
        m_closingClient.store(true);
    }
    client->close();
    delete client;
    m_reader.clear();
    m_deliveryThread.detach();
    m_authorised.store(false);
}

// Moves the thread out under the mutex and joins it outside, so refuse on the delivery thread
// can't be held up by the wait. Afterwards m_closer is empty and a later refusal can start a new
// one. With no closer it returns at once.
void GameProtocol::joinCloser() {
    std::thread closer;
    {
        std::lock_guard<std::mutex> lock(m_closerMutex);
        closer.swap(m_closer);
    }
    if (closer.joinable()) closer.join();
}

// ---- sending -------------------------------------------------------------------

bool GameProtocol::send(const uint8_t* data, int length) {
    // Held over the whole client call: closeNet and closeClientIf need the same lock to take the
    // pointer, so the client can't be deleted in the middle of a send.
    std::lock_guard<std::recursive_mutex> lock(m_secondLock);
    if (m_client == nullptr) {
        gameLog(kLogInfo, kSend, "_net_client is nullptr");
        return false;
    }
    const int r = m_client->send(data, length);
    if (r != 0) {
        gameLog(kLogInfo, kSend, "net client send return %d", r);
        return false;
    }
    return true;
}

// Builds the proxy's request from the stored arguments and sends it. Any transport other than TCP
// is written as udp, so the option "a=1" becomes "a=1&ProtoSelect=tcp" for type 1 and
// "a=1&ProtoSelect=udp" for type 2. The type comes from m_protoType, so a reconnection's TCP
// client on a UDP draw sends udp as well.
bool GameProtocol::authorize() {
    const std::string text =
        m_option +
        (m_protoType.load() == NetRelay::kNetRelayProtoTcp ? "&ProtoSelect=tcp" : "&ProtoSelect=udp");
    const bool rateControlOff = readBoolSetting(cg::sys::config::keys::kGameRateControlOff,
                                                cg::sys::config::keys::kGameRateControlOffDefault);
    unsigned char* request = nullptr;
    const unsigned length =
        ProxyProtoHelper::getAuthReq(&request, false, rateControlOff, m_cgsIp.c_str(), m_sessionKey.c_str(),
                                     text.c_str(), m_proxyMode.load());
    if (request == nullptr || length == 0) {
        ProxyProtoHelper::freeCommReq(request);
        gameLog(kLogError, kAuthorize, "get authreq failed");
        return false;
    }
    const bool sent = send(request, static_cast<int>(length));
    ProxyProtoHelper::freeCommReq(request);
    if (!sent) {
        gameLog(kLogError, kAuthorize, "send authorize request failed");
        return false;
    }
    return true;
}

// ---- transport events ----------------------------------------------------------

void GameProtocol::tellAuth(int result, int value, const std::string& message) {
    for (size_t i = 0; i < m_listeners.data.size(); ++i) m_listeners.data[i]->onAuth(result, value, message);
}

// Called by the transport, and by onClose for a connection that never opened. After a good connect
// it takes one of three ways: it reports an outcome that is already settled (direct or
// multi-channel), returns if the session is authorised, or sends the request and leaves the answer
// to parseProxy.
void GameProtocol::onOpen(int code, int subCode) {
    if (code == 0) m_connected.store(true);
    // Logged before the listeners hear of it, so the line is there for
    // whoever reacts to the failure.
    if (code != 0) gameLog(kLogError, kOnOpen, "connect to proxy failed");
    for (size_t i = 0; i < m_listeners.data.size(); ++i) m_listeners.data[i]->onOpen(code, subCode);
    if (code != 0) return;
    // The exchange clears the flag as it reads it, so the direct connection's authorisation is
    // told once.
    if (m_directAuthPending.exchange(false)) {
        tellAuth(0, 0, std::string());
        return;
    }
    const int protoType = m_protoType.load();
    // A reconnection's TCP client on a multi-channel draw authorises as
    // below: without the request no proxy can tell whose session it is.
    if (!m_reconnectTcp.load() &&
        (protoType == NetRelay::kNetRelayProtoMultiTcp || protoType == NetRelay::kNetRelayProtoMultiNoTcp)) {
        // The multi-channel client authorised every connection itself.
        m_authorised.store(true);
        tellAuth(0, 0, std::string());
        return;
    }
    if (m_authorised.load()) return;
    if (!authorize()) {
        gameLog(kLogError, kOnOpen, "send authrize request failed");
        tellAuth(-1, -1, "send authrize request failed");
        gameReportError(kProcessModule, kProcessAuthNegative, 0, "send authrize request failed");
    }
}

void GameProtocol::onRecv(const unsigned char* data, int length) {
    GAMELINK_DCHECK_RUN_ON(m_deliveryThread);
    if (data == nullptr || length < 1) return;
    // The limit counts bytes and not lines. With blocks of 60, 60 and 10 bytes the first two are
    // logged, since the count is 0 and then 60, and the third is not, as it has reached 120.
    if (m_recvLogged < kDebugRecvBytes) {
        gameLog(kLogInfo, kOnRecv, "debug onrecv %d", length);
        m_recvLogged += length;
    }
    for (size_t i = 0; i < m_listeners.data.size(); ++i) m_listeners.data[i]->onRecv(data, length);
    if (m_refused.load()) return;

    if (!m_reader.appendCacheAndCheck(data, length)) {
        if (!m_authorised.load()) {
            gameLog(kLogError, kOnRecv, "auth data lost");
            tellAuth(-2, -1, "auth data lost");
        }
        gameLog(kLogError, kOnRecv, "appendCacheAndCheck failed");
        return;
    }
    // A reply may arrive in pieces, so the bytes wait in the cache until a whole one is there. An
    // accepted reply sets m_authorised and ends the loop; frames that came in the same block are
    // then consumed right away.
    while (!m_authorised.load()) {
        if (m_reader.size() < ProxyProtoHelper::getAuthRspLen()) return;
        if (!parseProxy()) return;
    }
    m_reader.consumeFrames(data, length);
}

bool GameProtocol::parseProxy() {
    int result = 0;
    unsigned short value = 0;
    if (ProxyProtoHelper::parseAuthRsp(m_reader.data(), static_cast<int>(m_reader.size()), result, value) !=
        0) {
        gameLog(kLogInfo, kParseProxy, "parse auth response failed");
        // Bytes that are no reply would stay at the front for good and every
        // later block would pile up behind them.
        refuse(-2, 0, "parse auth response failed");
        return false;
    }
    if (result != 0) {
        gameLog(kLogError, kParseProxy, "auth failed:%d", result);
        refuse(result, 0, std::string());
        return false;
    }
    // The flag is set and the reply cut from the cache before the listeners are told, so one that
    // asks authorised() in onAuth gets true, and the cache starts with the first frame.
    m_authorised.store(true);
    m_reader.consumeFront(ProxyProtoHelper::getAuthRspLen());
    tellAuth(0, 0, std::string());
    gameLog(kLogInfo, kParseProxy, "auth sucess:%d", result);
    return true;
}

void GameProtocol::refuse(int result, int value, const std::string& message) {
    // Whatever follows a refusal is not the game server's: none of it is read.
    m_refused.store(true);
    m_reader.clear();
    tellAuth(result, value, message);
    NetRelay::NetRelayClient* client = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_secondLock);
        client = m_client;
    }
    // The client cannot be closed from its own delivery thread.
    std::lock_guard<std::mutex> lock(m_closerMutex);
    // A null client means that closeNet has taken it and is closing it. A joinable m_closer means
    // that a closer was started and not yet joined; assigning over it would end the process.
    if (client == nullptr || m_closer.joinable()) return;
    m_closer = std::thread([this, client]() { closeClientIf(client); });
}

void GameProtocol::onDebugRecv(const unsigned char* data, int length) {
    if (m_debugRecvLogged <= kDebugRecvBytes) {
        gameLog(kLogInfo, "cg::client::game::GameProtocol::onDebugRecv", "debug recv %d", length);
        m_debugRecvLogged += length > 0 ? length : 0;
    }
}

// Decides whether the end of a connection is a close or a failed connect. For a failed connect the
// code must not be 0, which would read as success: (-2003, 111) goes on unchanged, (0, 5) becomes
// onOpen(5, 0), and (0, 0) becomes onOpen(kErrPeerClosed, 0).
void GameProtocol::onClose(int code, int subCode) {
    if (!m_connected.load() && !m_closingClient.load()) {
        // The connection ended before it ever opened: a failed connect.
        const int failure = code != 0 ? code : (subCode != 0 ? subCode : NetRelay::kErrPeerClosed);
        onOpen(failure, code != 0 ? subCode : 0);
        return;
    }
    for (size_t i = 0; i < m_listeners.data.size(); ++i) m_listeners.data[i]->onClose(code, subCode);
}

}  // namespace cg::client::game
