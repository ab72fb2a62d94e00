/*
 * Carries one ordered stream over several connections by passing their traffic through a single
 * stream-protocol adapter. An open starts the master connection; once its handshake succeeds, the
 * extra connections follow and a search for a second network may begin. Received bytes enter the
 * adapter under their connection id and come back out as a handshake reply or as reassembled
 * groups, which are posted to the callback thread. Outgoing frames use the master alone until the
 * peer reports multi-channel upstream; from then on the rate controller is asked about each frame.
 * A lost connection is taken out by clearConnInfo, whose once-only mark keeps an error and a later
 * close from being handled twice.
 */
#include "brisel-sdk/session/stream_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/hex_string.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/qos/double_control.h"
#include "brisel-sdk/session/ac_protocol_adapter.h"
#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/multi_channel_checker.h"
#include "brisel-sdk/session/stream_session_listeners.h"

namespace brisel {

namespace {

// Connection settings and monitors used here.
constexpr int kKeyHandshakeDone = 1;
constexpr int kKeyNetworkType = 5;
constexpr int kKeyNetworkSpare = 6;
// Set to 1 by clearConnInfo. The read-done, send-failure and error paths test it to leave a
// dropped connection alone.
constexpr int kKeyCleared = 10;

// Settings of every connection the session opens.
constexpr int kConnectionRecvTimeoutMs = 30000;
// The master is opened with the caller's timeout instead; this one applies to the connections made
// by openMultiConnection.
constexpr int kExtraOpenTimeoutMs = 9000;

// Network types (connection setting 5).
constexpr int kNetTypeSecondWifi = 1;
constexpr int kNetTypeMobile = 4;

// Session types carried in the stream protocol's handshake.
constexpr int kSessionTypeSecondWifi = 2;
// The two numberings agree on mobile (4) but not on the second wifi, which is network type 1 and
// session type 2, so one can't stand in for the other.
constexpr int kSessionTypeMobile = 4;

// Flag of innerCheckInterval: the connection has been quiet.
constexpr int kFlagQuiet = 8;

// Stream-protocol results above -10000 are reported moved by -20000.
int moveAcResult(int r) { return r > -10000 ? r - 20000 : r; }

int64_t readMonitor64(Connection& c, int type) {
    // Starts at zero, so a monitor that writes nothing reads as 0 and not as garbage.
    int64_t value = 0;
    c.getMonitorInfo(type, &value, sizeof(value));
    return value;
}

bool onIoThread() { return NetThread::RunsOnCurrentThread(NetThread::IO); }

// "a.b.c.d:port" of an address, for logs and the checker.
std::string addressText(const SocketAddr& address) {
    SocketAddr copy = address;
    return copy.toString(true);
}

}  // namespace

// The adapter listener and the rate-control listener take a plain pointer to the session here. The
// timer delegate and the checker callback get a weak reference only in openOnIoThread, because
// weak_from_this is still empty while a constructor runs.
StreamSession::StreamSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                             std::shared_ptr<MemoryPool<BriselTimer>> timerPool)
    : MultiChannelSession(std::move(recvPool), std::move(timerPool), kSessionKindStream) {
    m_rateControlTimerDelegate = std::make_shared<RateControlTimerDelegate>();
    m_rateControlTimer = sessionTimerPool() ? sessionTimerPool()->get() : std::make_shared<BriselTimer>();
    m_rateControlTimer->setDelegate(m_rateControlTimerDelegate);
    m_adapterListener = std::make_shared<ACProtocolAdapterListener>(this);
    m_adapter = std::make_shared<ACProtocolAdapter>();
    m_checkerCallback = std::make_shared<MultiChannelCheckerCallback>();
    // The checker works on the logic thread (see checkMultiChannel); this function gives it the
    // way back to the input/output thread.
    m_checker = std::make_shared<MultiChannelChecker>(
        [](std::function<void()> task) { return NetThread::PostTask(NetThread::IO, std::move(task)); });
    m_checker->setCallback(m_checkerCallback);
    m_rateControlListener = std::make_shared<RateControlListener>(this);
}

StreamSession::~StreamSession() {
    if (m_rateControlTimer) {
        // Cancelled before it returns to the pool, so the pool isn't handed a timer still armed
        // for this session.
        m_rateControlTimer->cancel();
        if (sessionTimerPool()) sessionTimerPool()->put(std::move(m_rateControlTimer));
    }
    // Both listeners hold a plain pointer to this session and are shared with the adapter and the
    // rate controller, so they are cut off before the members they would reach are destroyed.
    m_adapterListener->detach();
    m_rateControlListener->detach();
    m_masterId.store(-1);
    m_lastDeliveryChannel = -1;
}

// ---- facade operations of its own ------------------------------------------------

void StreamSession::setMobileListener(std::weak_ptr<IMobileListener> listener) {
    {
        // The lock covers the assignment only; the checker is called after it is released, so no
        // foreign code runs under m_mobileMutex.
        std::lock_guard<std::mutex> lock(m_mobileMutex);
        m_mobileListener = listener;
    }
    m_checker->setMobileListener(std::move(listener));
}

void StreamSession::setRateControlListener(std::weak_ptr<IRateControlListener> listener) {
    // The listener isn't kept. The rate controller reports to the session's own
    // RateControlListener, set in openOnIoThread.
    BRISEL_LOGE("ratecontrol listener can't be set as rateControl is not included\n");
}

void StreamSession::innerSetStrParam(int key, const std::string& text) {
    if (key == kStrParamRequestText) m_checker->setRequestText(text);
}

// Most keys just store a value that is read at a later step: the main counts and protocol when the
// master is opened and when its handshake succeeds, the second-channel ones in onCheckResult. A
// change after that step doesn't alter connections already made.
void StreamSession::innerSetIntParam(int key, int value) {
    switch (key) {
        case kParamMainConnections:
            m_mainConnections.store(value);
            break;
        case kParamSecondConnections:
            m_secondConnections.store(value);
            break;
        case kParamMainProtocol:
            m_mainProtocol.store(value);
            break;
        case kParamSecondProtocol:
            m_secondProtocol.store(value);
            break;
        case kParamAccepted:
            break;
        case kParamMobileAdapterFlag:
            m_checker->setFlag(value == 1);
            break;
        case kParamSendOnAllChannels:
            m_sendOnAllChannels.store(value == 1);
            break;
        case kParamSecondChannelCheck:
            if (value == 1) {
                // exchange makes only a real change act. The flag starts as true, so setting 1 on
                // a fresh session does nothing here; the first check then comes from the master's
                // handshake success.
                if (!m_secondChannelCheck.exchange(true)) checkMultiChannel();
            } else if (m_secondChannelCheck.exchange(false)) {
                // checkCloseMultiChannel
                if (m_usingSecondChannel.load())
                    callbackTryCloseMobileChannel(m_masterId.load());
                else
                    BRISEL_LOGW("Ignore to checkCloseMultiChannel as multi_channel not using\n");
            }
            break;
        case kParamMobileTrafficFlag:
            // openOnIoThread passes this to the rate controller when it builds it, so it has to be
            // set before the open.
            m_mobileTrafficFlag.store(value == 1);
            break;
        case kParamFastOpen:
        case kParamRunMode:
            break;  // the base's keys
        default:
            BRISEL_LOGE("Ignore for this key:%d\n", key);
            break;
    }
}

int StreamSession::innerGetInfo(int type, void* out, int length) {
    if (type != kInfoSessionStat) return kSessionErrNoSupport;
    // The length must match the record exactly; a shorter or longer buffer is refused before
    // anything is written.
    if (length != static_cast<int>(sizeof(SessionStat)) || out == nullptr) return kSessionErrStatLength;
    const SessionStat copy = statSnapshot();
    std::memcpy(out, &copy, sizeof(copy));
    return 0;
}

// ---- opening ---------------------------------------------------------------------

int StreamSession::innerOpenSession(const SocketAddr* address, int timeoutMs) {
    // Without a handshake listener no relay-proxy request can be built, and
    // the session could never report itself open: refuse at once.
    if (!handshakeEnabled()) {
        BRISEL_LOGE("StreamSession open refused: no handshake listener\n");
        return kStreamErrNoHandshakeListener;
    }
    // A null address becomes a default SocketAddr. The copy also lets the task below carry the
    // address by value.
    const SocketAddr target = address ? *address : SocketAddr();
    // The adapter, the rate controller and the connection bookkeeping belong
    // to the input/output thread; the connections' first events queue behind
    // this task there.
    if (onIoThread()) return openOnIoThread(target, timeoutMs);
    // Waiting for the future on the input/output thread itself would block the very task that
    // fulfils it, hence the direct call above. Sharing the promise keeps the task copyable and the
    // promise alive for both sides.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    std::weak_ptr<MultiChannelSession> weak = weak_from_this();
    // A session that is gone when the task runs still fulfils the promise, with
    // kSessionErrRuntimeStopped, so the waiting caller is released.
    if (!NetThread::PostTask(NetThread::IO, [weak, done, target, timeoutMs]() {
            auto session = weak.lock();
            done->set_value(
                session ? static_cast<StreamSession*>(session.get())->openOnIoThread(target, timeoutMs)
                        : kSessionErrRuntimeStopped);
        })) {
        // The task was not accepted, so nothing would ever set the promise and waiting for it
        // would not end.
        return kSessionErrRuntimeStopped;
    }
    // A result of 0 means only that the master connection was started; the open itself is reported
    // by callbackOpen after the handshake.
    return result.get();
}

int StreamSession::openOnIoThread(const SocketAddr& address, int timeoutMs) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // These weak references have to be in place before the timer or the checker can call back into
    // the session.
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    m_rateControlTimerDelegate->setSession(self);
    m_checkerCallback->setSession(self);

    int r = m_adapter->init(m_adapterListener);
    // A small adapter code such as -5 becomes -20005, while -12000 is passed on unchanged.
    if (r != 0) return r >= -10000 ? r - 20000 : r;
    m_adapter->setUserId(text());
    // One time for the whole session: innerOnConnectionOpen gives the same value to the adapter
    // for each channel, however late that channel joins.
    m_openTimeMs = nowMs();
    m_masterNetType.store(m_checker->getNetType());

    ConnectionOptions options;
    options.address = &address;
    options.openTimeoutMs = timeoutMs;
    options.setting4 = kConnectionRecvTimeoutMs;
    options.useTcp = m_mainProtocol.load() != 1;
    options.networkType = m_masterNetType.load();
    options.networkId = 0;
    int masterId = -1;
    const int openResult = openConnection(options, &masterId);

    // Kept for the extra connections, which are opened from the master's handshake success, when
    // the caller's address is no longer at hand.
    m_address = address;

    // Built in the same task as the master connection. Connection events run behind this task, so
    // code guarded by m_rateControlActive can use m_rateControl without a null test.
    auto control = std::make_shared<DoubleControl>();
    control->updateInfo(0, kRcKeyKeepAliveCheck, m_mobileTrafficFlag.load() ? 1 : 0);
    control->setListener(m_rateControlListener);
    m_rateControl = control;

    // After a failed open the ids keep their earlier values; in a fresh session the master id
    // stays -1.
    if (openResult == 0) {
        m_checker->setProxyAddressText(addressText(address));
        m_masterId.store(masterId);
        // The master is the first send channel and also the starting point for delivery changes,
        // so the first data arriving on it raise no onDeliveryChannelChanged.
        m_currentSendChannel.store(masterId);
        m_lastDeliveryChannel = masterId;
    }
    BRISEL_LOGD("innerOpenSession in StreamSession:masterId:%d\n", m_masterId.load());
    return openResult;
}

void StreamSession::innerOnConnectionOpen(const std::shared_ptr<Connection>& connection) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    const int id = connection->getConnId();
    // The channel must exist in the adapter before its session type is set and before the
    // handshake is sent, as both name it by id. The cast keeps the low 32 bits of the open time.
    m_adapter->addChannel(id, static_cast<uint32_t>(m_openTimeMs));
    const int netType = connection->getConnectionConfig(kKeyNetworkType);
    if (netType == kNetTypeSecondWifi)
        m_adapter->setSessionType(id, kSessionTypeSecondWifi);
    else if (isMobileNetworkType(netType))
        m_adapter->setSessionType(id, kSessionTypeMobile);
    // The request travels inside the stream protocol's handshake. A listener
    // that is gone by now leaves no way to authorise the connection: that is
    // reported like any other failed request, not left waiting for ever.
    if (sendHandshakeReq(connection, id) == kStreamErrNoHandshakeListener)
        innerOnSessionError(connection, kStreamErrNoHandshakeListener, "No handshake listener");
}

int StreamSession::innerSendHandshakeReq(const std::shared_ptr<Connection>& connection,
                                         const unsigned char* data, int length) {
    return m_adapter->sendHandshake(connection->getConnId(), data, length);
}

void StreamSession::innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>& connection) {
    const int id = connection->getConnId();
    BRISEL_LOGD("[No.%d]handshake succ\n", id);
    // Read here and copied into the notice, so the logic thread doesn't have to touch the
    // connection.
    const std::string name = connection->getName();
    const int spare = connection->getConnectionConfig(kKeyNetworkSpare);
    const int netType = connection->getConnectionConfig(kKeyNetworkType);
    postToMobileListener(
        [id, name, spare, netType](IMobileListener& l) { l.onChannelOpened(id, name, spare, netType); });

    // The extras are opened by the master's success further down, so by the time one of them gets
    // here m_rateControlActive has already been decided.
    if (id != m_masterId.load()) {
        if (m_rateControlActive.load()) m_rateControl->addChannel(id, netType);
        // Any channel on another network type than the master's counts as the second network, for
        // example type 4 beside a master of type 0. checkMultiChannel then declines to look for
        // one again.
        if (netType != m_masterNetType.load()) m_usingSecondChannel.store(true);
        return;
    }

    // The configured count includes the master: 2 opens one extra, 1 opens none. With protocol 0
    // the first extra is not TCP, which complements the master's TCP connection.
    openMultiConnection(m_address, m_mainConnections.load() - 1, m_mainProtocol.load(), false, 0,
                        m_masterNetType.load());
    // Reported without waiting for the extras, whose outcome doesn't decide whether the session is
    // open.
    callbackOpen();

    ac_global_info info;
    // Zeroed first, so if the adapter fills in nothing, multi_channel_upstream reads 0 and the
    // session stays with the master only.
    std::memset(&info, 0, sizeof(info));
    uint32_t length = sizeof(info);
    m_adapter->getGlobalInfo(&info, &length);
    if (info.multi_channel_upstream != 0) {
        // From here on innerSendFrame consults the rate controller, and the room functions also
        // count the send channel and the upstream store.
        m_rateControlActive.store(true);
        m_rateControl->addChannel(id, netType);
        BRISEL_LOGI("server support multi-transfer, we use double-control\n");
    } else {
        BRISEL_LOGI("server only support stream-transfer\n");
    }
    // Covers the usual case in which the check was enabled before the open, when innerSetIntParam
    // had no change to act on.
    if (m_secondChannelCheck.load()) checkMultiChannel();
}

void StreamSession::openMultiConnection(const SocketAddr& address, int count, int protocol, bool firstUseTcp,
                                        int64_t networkId, int networkType) {
    // Reached with 0 when the main connection count is 1; a negative count is ignored as well.
    if (count < 1) return;
    BRISEL_LOGI("StreamSession:openMultiConnection: num:%d forceProto: %d netId:%lld netType:%d\n", count,
                protocol, static_cast<long long>(networkId), networkType);
    bool useTcp = firstUseTcp;
    const std::string text = addressText(address);
    for (int i = 0; i < count; ++i) {
        // Protocols 1 and 2 are applied again on each pass and so override the flip at the end of
        // the loop. For any other value the flip decides: firstUseTcp true with a count of 3 gives
        // TCP, non-TCP, TCP.
        if (protocol == 1)
            useTcp = false;
        else if (protocol == 2)
            useTcp = true;
        ConnectionOptions options;
        options.address = &address;
        options.openTimeoutMs = kExtraOpenTimeoutMs;
        options.setting4 = kConnectionRecvTimeoutMs;
        options.useTcp = useTcp;
        options.networkType = networkType;
        options.networkId = networkId;
        int id = -1;
        // A failed extra is only logged and the loop goes on, since the session can work with
        // fewer channels.
        const int r = openConnection(options, &id);
        BRISEL_LOGI("openMultiConnection:%s isTcpProto:%d sessionId:%d openRet:%d\n", text.c_str(),
                    useTcp ? 1 : 0, id, r);
        useTcp = !useTcp;
    }
}

// ---- second network ----------------------------------------------------------------

void StreamSession::checkMultiChannel() {
    if (isMobileNetworkType(m_masterNetType.load())) {
        BRISEL_LOGW("Ignore to check MultiChannel as master_net_type is mobile\n");
        return;
    }
    if (m_usingSecondChannel.load()) {
        BRISEL_LOGW("Ignore to check MultiChannel as multi_channel is using\n");
        return;
    }
    // Held weakly, so a queued check doesn't keep the checker alive after the session has gone.
    std::weak_ptr<MultiChannelChecker> checker = m_checker;
    NetThread::PostTask(NetThread::LOGIC, [checker]() {
        if (auto c = checker.lock()) c->check(true);
    });
}

bool StreamSession::parseChannelAddress(const std::string& text, SocketAddr* out) {
    int a = 0, b = 0, c = 0, d = 0, port = 0;
    const int n = std::sscanf(text.c_str(), "%d.%d.%d.%d:%d", &a, &b, &c, &d, &port);
    if (n < 4) return false;
    std::string host = text;
    if (n >= 5)
        host = text.substr(0, text.find(':'));
    else
        port = kDefaultSecondChannelPort;
    // Tested while the port is still an int: 0 and 70000 are both refused before a SocketAddr is
    // built.
    if (port < 1 || port > 65535) return false;
    SocketAddr parsed(host.c_str(), port);
    if (!parsed.isValid()) return false;
    // Written on success only, so a refused text leaves the caller's value as it was. A null out
    // just validates.
    if (out) *out = parsed;
    return true;
}

void StreamSession::onCheckResult(const std::string& address, int64_t networkId, bool mobile) {
    SocketAddr target;
    if (!parseChannelAddress(address, &target)) {
        BRISEL_LOGW("Ignore second channel address:%s\n", address.c_str());
        return;
    }
    // TCP is tried first. With the default parameters (one connection, protocol 0) this opens a
    // single TCP connection to the proxy.
    openMultiConnection(target, m_secondConnections.load(), m_secondProtocol.load(), true, networkId,
                        mobile ? kNetTypeMobile : kNetTypeSecondWifi);
}

// ---- receiving -----------------------------------------------------------------------

int StreamSession::innerOnConnectionRecv(const std::shared_ptr<Connection>& connection,
                                         std::shared_ptr<DataWrapper> buffer) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!buffer) return 0;
    // The result is held until the buffer is back in the pool, so a failed read returns its buffer
    // too.
    const int r = dealWithRecvNetACData(connection, *buffer);
    // The stream core has copied what it needs.
    buffer->setLength(0);
    if (recvPool()) recvPool()->put(std::move(buffer));
    return r;
}

int StreamSession::dealWithRecvNetACData(const std::shared_ptr<Connection>& connection,
                                         const DataWrapper& buffer) {
    const int id = connection->getConnId();
    // The bytes always enter the adapter first, whatever stage the connection is at; the calls
    // below then fetch what has become complete.
    const int r = m_adapter->input(id, buffer.data(), static_cast<uint32_t>(buffer.length()));
    if (r <= 0) {
        BRISEL_LOGE("[No.%d]Fail to input ac_protocol, ac_ret:%d\n", id, r);
        BRISEL_LOGE("[HEX]:%s\n", toHexString(buffer.data(), buffer.length()).c_str());
        // A result of 0 is a failure here as well, and the move makes it -20000, so the caller can
        // tell it from success. Likewise -3 becomes -20003.
        const int code = moveAcResult(r);
        innerOnSessionError(connection, code, "Fail to input ac ret");
        return code;
    }
    // Until the handshake is done, a read can only be asked for the relay-proxy reply; fetching
    // user data has to wait for it.
    if (connection->getConnectionConfig(kKeyHandshakeDone) != 0) return tryRecvACData(connection);
    return tryRecvHandshakeRsp(connection);
}

int StreamSession::tryRecvHandshakeRsp(const std::shared_ptr<Connection>& connection) {
    const int id = connection->getConnId();
    uint8_t* reply = nullptr;
    // Negative is a failure, 0 means the reply is still incomplete and the next read tries again,
    // and a positive length comes with a buffer this method has to free.
    const int64_t length = m_adapter->recvHandshakeRsp(id, &reply);
    if (length < 0) {
        innerOnSessionError(connection, kSessionErrHandshakeRsp, "Fail to recv handshake rsp");
        return kSessionErrHandshakeRsp;
    }
    if (length == 0) {
        BRISEL_LOGD("Not enough data for handshakeRsp, connection:%d\n", id);
        return 0;
    }
    const int r = processHandshakeRsp(connection, reply, static_cast<int>(length));
    std::free(reply);
    // Stream frames that came behind the reply in the same read are in the
    // core already; nothing else would fetch them before the next read.
    if (r == 0 && connection->getConnectionConfig(kKeyHandshakeDone) != 0) return tryRecvACData(connection);
    return 0;
}

int StreamSession::tryRecvACData(const std::shared_ptr<Connection>& connection) {
    const int id = connection->getConnId();
    // One read can complete several groups, so the loop runs until the adapter has none left;
    // stopping after the first would leave the rest waiting for more network data.
    for (;;) {
        uint8_t* group = nullptr;
        const int64_t length = m_adapter->recvData(id, &group);
        if (length == 0) return 0;
        if (length < 0) {
            BRISEL_LOGE("[No.%d]ac_recv appData fail, ac_ret:%lld\n", id, static_cast<long long>(length));
            const int code = moveAcResult(static_cast<int>(length));
            // This also drops the connection through clearConnInfo, so the read-done step that
            // follows finds it cleared and sends nothing on it.
            innerOnSessionError(connection, code, "Fail to recv data rsp");
            return code;
        }
        BRISEL_LOGV("[No.%d]ac_recv appData succ, ac_ret:%lld\n", id, static_cast<long long>(length));
        setLastRecvTime(nowMs());
        // Freed with the task, also when the callback is gone or the task
        // never runs.
        std::shared_ptr<uint8_t> owned(group, std::free);
        // The weak reference is tested only when the task runs, so a user callback released in the
        // meantime is skipped.
        std::weak_ptr<IMultiChannelSessionCallback> cb = callback();
        const int size = static_cast<int>(length);
        NetThread::PostTask(NetThread::CALLBACK, [cb, owned, size]() {
            if (auto c = cb.lock()) c->onRecv(owned.get(), size);
        });
    }
}

void StreamSession::innerOnSessionReadDone(const std::shared_ptr<Connection>& connection) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!m_adapter) return;
    // A channel that failed in this read is no part of the session any more:
    // nothing more is answered on it.
    if (connection->getConnectionConfig(kKeyCleared) == 1) return;
    // Acknowledges once after the whole read, not once per group delivered in it.
    m_adapter->ack();
    // The adapter may report a channel by its low 16 bits; it is mapped back so that the
    // comparison and the notice use connection ids. A negative value is skipped below.
    const int channel = connIdOfChannel(m_adapter->getLastRecvChannel());
    if (channel >= 0 && channel != m_lastDeliveryChannel) {
        const int old = m_lastDeliveryChannel;
        postToMobileListener(
            [old, channel](IMobileListener& l) { l.onDeliveryChannelChanged(old, channel); });
        m_lastDeliveryChannel = channel;
        withStat([](SessionStat& s) { s.deliveryChannelChanges++; });
    }
    if (!m_rateControlActive.load()) return;
    const int id = connection->getConnId();
    // The fresh byte counters and delivery channel go in before checkState, so its decision rests
    // on the figures of this read.
    m_rateControl->updateInfo(id, kRcKeyBytesReceived, readMonitor64(*connection, kMonitorBytesRecv));
    m_rateControl->updateInfo(id, kRcKeyBytesSent, readMonitor64(*connection, kMonitorBytesSent));
    m_rateControl->updateInfo(id, kRcKeyLastDeliveryChannel, m_lastDeliveryChannel);
    m_rateControl->checkState(id, kRcCheckReadDone);
}

// ---- sending -----------------------------------------------------------------------

int StreamSession::innerSendFrame(const unsigned char* data, int length, int type) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // Without rate control the adapter's plain stream call is used and the frame goes to the
    // master only.
    if (!m_rateControlActive.load()) return m_adapter->sendStreamData(m_masterId.load(), data, length);
    // Read before checkSendState: if that call leads to a switch of channel, the switch takes
    // effect with the next frame.
    const int channel = m_currentSendChannel.load();
    // checkSendState stands first on purpose: with the operands swapped, kParamSendOnAllChannels
    // would short-circuit it and the controller would no longer see each frame.
    const bool all = m_rateControl->checkSendState(channel, length, type) == kRcSendOnAllChannels ||
                     m_sendOnAllChannels.load();
    return m_adapter->sendUpstreamData(channel, data, length, all);
}

int64_t StreamSession::innerSendRoomBytes() const {
    // A connection that is no longer in the map counts as unbounded, so it doesn't pull the
    // minimum below down.
    auto roomOf = [this](int connId) {
        std::shared_ptr<Connection> connection = getConnection(connId);
        return connection ? connection->sendRoomBytes() : Connection::kSendRoomUnbounded;
    };
    // The master always: a write it refuses fails the frame everywhere.
    int64_t room = roomOf(m_masterId.load());
    if (!m_rateControlActive.load()) return room;
    // The tightest limit wins: with 5000 bytes free on the master, 3000 on the send channel and
    // 4000 in the store, the room is 3000.
    room = std::min(room, roomOf(connIdOfChannel(m_currentSendChannel.load())));
    // The adapter's figure is published for other threads (the adapter
    // itself is the input/output thread's).
    return std::min(room, m_adapter->storeRoomBytes());
}

// The largest header is always reserved, so a frame that fits by this figure also fits when its
// header turns out shorter.
int StreamSession::innerSendOverheadBytes() const { return static_cast<int>(kAcLargeHeader); }

int64_t StreamSession::innerSendRoomFrames() const {
    return m_rateControlActive.load() ? m_adapter->storeRoomFrames() : Connection::kSendRoomUnbounded;
}

int StreamSession::innerSendStreamFrame(const unsigned char* data, int length, int type) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // Without an adapter the frame counts as taken in full, so the caller sees no error.
    if (!m_adapter) return length;
    return m_adapter->sendFrameProcessInfo(m_currentSendChannel.load(), data, length, type, false);
}

// ---- tick ----------------------------------------------------------------------------

int StreamSession::innerCheckInterval(const std::shared_ptr<Connection>& connection, int flags) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    const int id = connection->getConnId();
    // Done for whichever connection is quiet, master or not; only the statistics below are limited
    // to the master.
    if (flags & kFlagQuiet) {
        BRISEL_LOGI("[No.%d]send keep-alive pkg\n", id);
        m_adapter->sendKeepAlive(id);
    }
    // The figures are totals of the adapter and not of one connection, so taking them on the
    // master's tick alone avoids repeating the same copy for each channel.
    if (id != m_masterId.load() || !m_adapter) return 0;
    ac_global_info info;
    std::memset(&info, 0, sizeof(info));
    uint32_t length = sizeof(info);
    m_adapter->getGlobalInfo(&info, &length);
    withStat([&info](SessionStat& s) {
        s.msFirstDeliver = info.first_deliver_ts;
        s.msLastDeliver = info.last_deliver_ts;
        s.msDeliverElapsed = info.elapsed;
        s.msIntervalsAbove50 = info.late_sum_50;
        s.msIntervalsAbove100 = info.late_sum_100;
        s.msIntervalsAbove200 = info.late_sum_200;
        s.finishGroupId = info.finish_gid;
        s.keyGroupsDelivered = static_cast<int32_t>(info.idr_count);
        s.droppableGroupsDelivered = static_cast<int32_t>(info.drop_count);
        s.lateSegments = static_cast<int32_t>(info.late_segments);
        s.skippedGroups = static_cast<int32_t>(info.skipped_groups);
    });
    return 0;
}

// ---- channels lost -----------------------------------------------------------------

bool StreamSession::clearConnInfo(const std::shared_ptr<Connection>& connection) {
    const int id = connection->getConnId();
    // An error is often followed by a close of the same connection; the second caller gets false
    // and sends no further notice.
    if (connection->getConnectionConfig(kKeyCleared) == 1) {
        BRISEL_LOGI("[No.%d]clearConnInfo, has been clear before\n", id);
        return false;
    }
    // Marked before anything is removed, so a call that comes back here during the removal stops
    // at the test above.
    connection->setConnectionConfig(kKeyCleared, 1);
    ac_session_info info;
    std::memset(&info, 0, sizeof(info));
    uint32_t length = sizeof(info);
    // Has to come before removeChannel, after which the adapter no longer knows the channel.
    m_adapter->getChannelInfo(id, &info, &length);
    BRISEL_LOGI("[No.%d]clearConnInfo: current groupId:%d\n", id, info.group_id);
    m_adapter->removeChannel(id);
    if (m_rateControl) {
        // Removed first and checked afterwards, so the controller decides with the remaining
        // channels only.
        m_rateControl->removeChannel(id);
        m_rateControl->checkState(id, kRcCheckChannelRemoved);
    }
    if (id == m_masterId.load()) {
        clearConnId(id, true);
    } else {
        if (isMobileNetworkType(connection->getConnectionConfig(kKeyNetworkType)))
            BRISEL_LOGW("[No.%d]Mobile Channel has been close, not reset using_multi_channel_ flag\n", id);
        clearConnId(id, false);
    }
    return true;
}

void StreamSession::innerOnConnectionClose(const std::shared_ptr<Connection>& connection) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    const int id = connection->getConnId();
    // Code 0 marks a plain close. If innerOnSessionError has already cleared the connection, the
    // listener has had its notice with the real error code and gets no second one.
    if (clearConnInfo(connection))
        postToMobileListener([id](IMobileListener& l) { l.onChannelClosed(id, 0); });
}

int StreamSession::innerOnSessionError(const std::shared_ptr<Connection>& connection, int code,
                                       const std::string& text) {
    if (!clearConnInfo(connection)) return 0;
    const int id = connection->getConnId();
    // Still valid after clearConnInfo, which drops the connection but leaves m_masterId as it is.
    const bool master = id == m_masterId.load();
    BRISEL_LOGW("[No.%d]innerOnSessionError, errCode:%d detail:%s isMaster.%d\n", id, code, text.c_str(),
                master ? 1 : 0);
    if (!master) {
        // Only the states 1 and 2 move to 3; any other value is left alone.
        withStat([](SessionStat& s) {
            if (s.secondChannel == 1 || s.secondChannel == 2) s.secondChannel = 3;
        });
    }
    postToMobileListener([id, code](IMobileListener& l) { l.onChannelClosed(id, code); });
    // An extra's failure ends with the notice above, and the stream continues on the other
    // channels.
    if (master) callbackError(code, text);
    return 0;
}

// ---- helpers -------------------------------------------------------------------------

void StreamSession::postToMobileListener(std::function<void(IMobileListener&)> notice) {
    std::weak_ptr<IMobileListener> listener;
    {
        // The weak pointer is copied under the lock and used outside it, so a listener may call
        // setMobileListener from its notice without blocking itself.
        std::lock_guard<std::mutex> lock(m_mobileMutex);
        listener = m_mobileListener;
    }
    NetThread::PostTask(NetThread::LOGIC, [listener, notice = std::move(notice)]() {
        if (auto l = listener.lock()) notice(*l);
    });
}

int StreamSession::onChannelSendFailed(int connId, int code, int length) {
    std::shared_ptr<Connection> connection = getConnection(connId);
    // A channel that is unknown or already cleared has nothing left to remove, so the write simply
    // counts as done.
    if (!connection || connection->getConnectionConfig(kKeyCleared) == 1) return length;
    if (code == kSessionErrSendMemory) {
        BRISEL_LOGD("[No.%d]send backlog full, frame of %d bytes left to the other channels\n", connId,
                    length);
        return length;
    }
    BRISEL_LOGW("[No.%d]Fail to send on channel, ret:%d\n", connId, code);
    // The stream core is in the middle of a write over its channel list;
    // the channel leaves once that is over.
    std::weak_ptr<MultiChannelSession> weak = weak_from_this();
    // Both references are weak, so the task prolongs neither object. If several writes fail before
    // it runs, the first task clears the connection and the others stop at the mark in
    // clearConnInfo.
    std::weak_ptr<Connection> target = connection;
    NetThread::PostTask(NetThread::IO, [weak, target, code]() {
        auto session = weak.lock();
        auto c = target.lock();
        if (session && c)
            static_cast<StreamSession*>(session.get())
                ->innerOnSessionError(c, code, "Fail to send on channel");
    });
    // Returning the full length lets the write go on to the remaining channels.
    return length;
}

int StreamSession::connIdOfChannel(int channel) const {
    // An exact match wins; otherwise the low 16 bits are compared. Connection 65541 (0x10005) is
    // reported as channel 5: with no connection 5 in the map, the loop finds 65541 & 0xFFFF = 5
    // and returns 65541.
    if (getConnection(channel)) return channel;
    for (const auto& c : connectionsSnapshot()) {
        const int id = c->getConnId();
        if ((id & 0xFFFF) == (channel & 0xFFFF)) return id;
    }
    return channel;
}

void StreamSession::onRateControlTimer(int reason) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // The timer has nothing to decide while frames go to the master only.
    if (!m_rateControlActive.load()) return;
    if (m_adapter) {
        ac_global_info info;
        std::memset(&info, 0, sizeof(info));
        uint32_t length = sizeof(info);
        m_adapter->getGlobalInfo(&info, &length);
        // Id 0 files these under the session as a whole and not under one connection. They are
        // refreshed before checkState, so the controller judges the oldest unacknowledged group by
        // its current state.
        m_rateControl->updateInfo(0, kRcKeyOldestUnackedTime, info.first_node_send_ts);
        m_rateControl->updateInfo(0, kRcKeyOldestUnackedGroup, info.first_node_gid);
        m_rateControl->updateInfo(0, kRcKeyNextGroup, info.next_upstream_gid);
    }
    m_rateControl->checkState(0, reason);
}

}  // namespace brisel
