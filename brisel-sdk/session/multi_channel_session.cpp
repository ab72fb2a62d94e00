#include "brisel-sdk/session/multi_channel_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/connection/brisel_connection.h"
#include "brisel-sdk/connection/tcp_connection.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/socket/socket_factory.h"

namespace brisel {

namespace {

constexpr int kSessionFlagQuiet = 8;

bool postIo(std::function<void()> task) { return NetThread::PostTask(NetThread::IO, std::move(task)); }
bool postCallback(std::function<void()> task) {
    return NetThread::PostTask(NetThread::CALLBACK, std::move(task));
}

bool onIoThread() { return NetThread::RunsOnCurrentThread(NetThread::IO); }

// A connection's timers and socket watches belong to the input/output thread,
// and its destructor cancels them: destroyed elsewhere, it races a timer
// firing on it. The reference made here hands the connection to the
// input/output thread when its last copy drops on another thread. When the
// post fails the runtime has stopped (no timer fires any more) and the failed
// task destroys the connection at once.
std::shared_ptr<Connection> releasedOnIoThread(std::shared_ptr<Connection> connection) {
    Connection* raw = connection.get();
    return std::shared_ptr<Connection>(raw, [owner = std::move(connection)](Connection*) mutable {
        std::shared_ptr<Connection> last = std::move(owner);
        if (onIoThread()) return;
        postIo([last = std::move(last)]() mutable { last.reset(); });
    });
}

int32_t readMonitor32(Connection& c, int type) {
    int32_t value = 0;
    c.getMonitorInfo(type, &value, sizeof(value));
    return value;
}

int64_t readMonitor64(Connection& c, int type) {
    int64_t value = 0;
    c.getMonitorInfo(type, &value, sizeof(value));
    return value;
}

}  // namespace

// Fires the session's tick. Holds the session weakly: the timer fires on the
// input/output thread, and the session may be released elsewhere.
class MultiChannelSession::MultiChannelTimerDelegate : public BriselTimer::Delegate {
public:
    void setSession(std::weak_ptr<MultiChannelSession> session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = std::move(session);
    }
    void onTimer() override {
        std::shared_ptr<MultiChannelSession> session;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            session = m_session.lock();
        }
        if (session) session->onTimerCheck();
    }

private:
    std::mutex m_mutex;
    std::weak_ptr<MultiChannelSession> m_session;
};

// The callback object every connection of the session gets (weakly). Each
// event locks the session first, so a session released on another thread is
// never entered half destroyed.
class MultiChannelSession::ConnectionCallbackImpl : public IConnectionCallback {
public:
    void setSession(std::weak_ptr<MultiChannelSession> session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = std::move(session);
    }

    int onRecv(Connection* connection, const std::shared_ptr<DataWrapper>& buffer) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared = session ? session->findConnection(connection) : nullptr;
        if (!shared) return kSessionErrGone;
        return session->onConnectionRecv(shared, buffer);
    }

    void onStateChanged(Connection* connection, int state) override {
        if (state != kConnStateConnected && state != kConnStateClosed) return;
        auto session = lockSession();
        std::shared_ptr<Connection> shared = session ? session->findConnection(connection) : nullptr;
        if (!shared) return;
        if (state == kConnStateConnected)
            session->innerOnConnectionOpen(shared);
        else
            session->innerOnConnectionClose(shared);
    }

    void onError(Connection* connection, int code, const std::string& message) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared = session ? session->findConnection(connection) : nullptr;
        if (!shared) return;
        session->innerOnSessionError(shared, code, message);
    }

    void onReadDone(Connection* connection) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared = session ? session->findConnection(connection) : nullptr;
        if (!shared) return;
        session->innerOnSessionReadDone(shared);
    }

private:
    std::shared_ptr<MultiChannelSession> lockSession() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_session.lock();
    }

    std::mutex m_mutex;
    std::weak_ptr<MultiChannelSession> m_session;
};

MultiChannelSession::MultiChannelSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                                         std::shared_ptr<MemoryPool<BriselTimer>> timerPool, int sessionKind)
    : m_recvPool(recvPool ? std::move(recvPool) : std::make_shared<MemoryPool<DataWrapper>>()),
      m_timerPool(std::move(timerPool)),
      m_sessionKind(sessionKind) {
    m_sendPool.reserve(30, 100);
    m_tickTimer = m_timerPool ? m_timerPool->get() : std::make_shared<BriselTimer>();
    m_timerDelegate = std::make_shared<MultiChannelTimerDelegate>();
    m_connectionCallback = std::make_shared<ConnectionCallbackImpl>();
    m_tickTimer->setDelegate(m_timerDelegate);
    m_stat = static_cast<SessionStat*>(std::calloc(1, sizeof(SessionStat)));
    if (!m_stat) throw std::bad_alloc();
}

MultiChannelSession::~MultiChannelSession() {
    if (m_tickTimer) {
        m_tickTimer->cancel();
        m_tickTimer->setDelegate(std::weak_ptr<BriselTimer::Delegate>());
        if (m_timerPool) m_timerPool->put(std::move(m_tickTimer));
    }
    std::unordered_map<int, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        connections.swap(m_connections);
    }
    connections.clear();
    std::free(m_stat);
    m_stat = nullptr;
    m_sendPool.clear();
}

int64_t MultiChannelSession::nowMs() { return nowMicros() / 1000; }

// ---- facade operations -----------------------------------------------------

void MultiChannelSession::setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) {
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        m_handshakeListener = std::move(listener);
    }
    m_handshakeEnabled.store(true);
}

void MultiChannelSession::setCallback(std::weak_ptr<IMultiChannelSessionCallback> callback) {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    m_callback = std::move(callback);
}

void MultiChannelSession::setStatListener(std::weak_ptr<ISessionStatListener> listener) {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    m_statListener = std::move(listener);
}

void MultiChannelSession::setMobileListener(std::weak_ptr<IMobileListener> listener) {}

void MultiChannelSession::setFastOpenListener(std::weak_ptr<IFastOpenListener> listener) {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    m_fastOpenListener = std::move(listener);
}

void MultiChannelSession::setRateControlListener(std::weak_ptr<IRateControlListener> listener) {}

void MultiChannelSession::setText(std::string text) {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    m_text = std::move(text);
}

std::string MultiChannelSession::text() const {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    return m_text;
}

std::weak_ptr<IMultiChannelSessionCallback> MultiChannelSession::callback() const {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    return m_callback;
}

int MultiChannelSession::setStrParam(int key, std::string value) {
    innerSetStrParam(key, value);
    return 0;
}

int MultiChannelSession::setIntParam(int key, int value) {
    innerSetIntParam(key, value);
    if (key == kParamFastOpen) {
        m_fastOpenSetting.store(value);
    } else if (key == kParamRunMode) {
        printConnectionStat(false);
        setRunMode(value);
    }
    return 0;
}

void MultiChannelSession::setRecvTimeout(int ms) {
    m_recvTimeoutMs.store(ms);
    if (ms < 20000) m_tickIntervalMs.store(ms / 2);
}

int MultiChannelSession::open(const SocketAddr* address, int timeoutMs) {
    std::lock_guard<Lock> guard(m_lock);
    // Every piece of work that reaches the session from another thread
    // locks it through these.
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    m_connectionCallback->setSession(self);
    m_timerDelegate->setSession(self);

    m_errorReported.store(false);
    m_finishedSendLogged.store(false);
    m_openReported.store(false);
    m_openTimeoutMs.store(timeoutMs);
    m_openStartMs.store(nowMs());
    setRunMode(1);
    std::weak_ptr<BriselTimer> timer = m_tickTimer;
    postIo([timer, timeoutMs]() {
        if (auto t = timer.lock()) t->arm(static_cast<int64_t>(timeoutMs) * 1000);
    });
    return innerOpenSession(address, timeoutMs);
}

int MultiChannelSession::send(const unsigned char* data, int length) { return sendFrame(data, length, 0); }

int MultiChannelSession::setFrameProcessInfo(const unsigned char* data, int length, int type) {
    if (type < kStreamFrameTypeBase) {
        BRISEL_LOGW("Not support setFrameProcessInfo info for type:%d, force change to AFR_INFO type\n",
                    type);
        type = kFrameProcessInfoType;
    }
    return sendFrame(data, length, type);
}

int MultiChannelSession::sendFrame(const unsigned char* data, int length, int type) {
    if (length < 1 || !data) {
        BRISEL_LOGE("Fail to send data ,as len < 1 or !data\n");
        return kSessionErrBadArgs;
    }
    if (m_errorReported.load()) {
        // A caller that keeps sending into an ended session would log this
        // on every call.
        if (!m_finishedSendLogged.exchange(true))
            BRISEL_LOGE("Fail to send data ,as instance has been finished\n");
        return kSessionErrFinished;
    }
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::shared_ptr<DataWrapper> buffer;
    {
        std::lock_guard<Lock> guard(m_lock);
        buffer = m_sendPool.get(100);
        if (!buffer->isValid() || buffer->capacity() < length) {
            if (!buffer->resize(length) || buffer->capacity() < length) {
                BRISEL_LOGE("Fail to alloc data for sending data, len:%d\n", length);
                return kSessionErrAlloc;
            }
        }
        buffer->assign(data, length);
    }
    if (!postIo([self, buffer, type]() {
            if (auto session = self.lock()) session->sendTask(buffer, type);
        })) {
        return kSessionErrRuntimeStopped;
    }
    return 0;
}

void MultiChannelSession::sendTask(const std::shared_ptr<DataWrapper>& buffer, int type) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    const int length = buffer->length();
    const int r = type < kStreamFrameTypeBase ? innerSendFrame(buffer->data(), length, type)
                                              : innerSendStreamFrame(buffer->data(), length, type);
    if (r != length) {
        BRISEL_LOGE("Fail to send data as ret:%d len:%d type:%d\n", r, length, type);
        // A connection that took none or only part of the frame answers with
        // a count; that is a full send memory, never a clean end.
        callbackError(r < 0 ? r : kSessionErrSendMemory, "Fail to sendFrameData");
    }
    buffer->setLength(0);
    m_sendPool.put(buffer);
}

int MultiChannelSession::getInfo(int type, void* out, int length) { return innerGetInfo(type, out, length); }

int MultiChannelSession::innerGetInfo(int type, void* out, int length) { return kSessionErrNoSupport; }

void MultiChannelSession::close() {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::lock_guard<Lock> guard(m_lock);
    postIo([self]() {
        if (auto session = self.lock()) session->closeTask();
    });
}

void MultiChannelSession::closeTask() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    cancelTickTimer();
    const auto connections = connectionsSnapshot();
    for (const auto& c : connections) collectConnectionStat(c);
    printConnectionStat(true);
    callbackStat();
    for (const auto& c : connections) c->close();
    std::unordered_map<int, std::shared_ptr<Connection>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        dropped.swap(m_connections);
    }
}

// ---- connections -----------------------------------------------------------

std::shared_ptr<Connection> MultiChannelSession::createConnection(const ConnectionOptions& options) {
    if (options.useTcp) return std::make_shared<TcpConnection>(m_recvPool, getSocketFactory(kSocketTypeTcp));
    // Receive check on: the session's own checks end a silent connection.
    return std::make_shared<BriselConnection>(m_recvPool, m_timerPool, getSocketFactory(kSocketTypeUdp), 1);
}

int MultiChannelSession::openConnection(const ConnectionOptions& options, int* connId) {
    std::shared_ptr<Connection> connection = createConnection(options);
    if (connection) connection = releasedOnIoThread(std::move(connection));
    if (!connection) {
        BRISEL_LOGE("open fail for:%d\n", kSessionErrNoSupport);
        return kSessionErrNoSupport;
    }
    connection->setConnectionConfig(kConnectionNetType, options.networkType);
    connection->setTag(options.networkId);
    connection->setCallback(m_connectionCallback);
    connection->setConnectionConfig(kConnectionRecvTimeout, options.setting4);

    int quiet = m_recvTimeoutMs.load() / 2;
    if (quiet - 200 >= 0) quiet -= 200;
    m_quietTimeMs.store(quiet);
    connection->setConnectionConfig(kConnectionKeepAliveIdle, quiet);
    connection->setExtraText(text());

    std::shared_ptr<IFastOpenListener> fastOpen;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        fastOpen = m_fastOpenListener.lock();
    }
    if (fastOpen && !options.useTcp) {
        BRISEL_LOGI("fastopen listener is set in connection\n");
        connection->setConnectionConfig(kConnectionFastOpen, m_fastOpenSetting.load());
        connection->setFastOpenListener(fastOpen);
    }
    fastOpen.reset();

    // The connection is opened on the input/output thread, where all its
    // work runs; it enters the map in the same task, before any of its
    // events can be handled.
    SocketAddr address = options.address ? *options.address : SocketAddr();
    const int timeout = options.openTimeoutMs;
    const bool useTcp = options.useTcp;
    auto work = [this, connection, address, timeout, useTcp]() mutable -> int {
        const int r = connection->open(address, timeout);
        if (r >= 0 || r == kSessionWouldBlock) {
            addConnection(connection->getConnId(), connection, useTcp);
            return 0;
        }
        return r;
    };
    int r;
    if (onIoThread()) {
        r = work();
    } else {
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> result = done->get_future();
        // The caller waits for the task, so the captures stay valid.
        if (!postIo([work, done]() mutable { done->set_value(work()); })) return kSessionErrRuntimeStopped;
        r = result.get();
    }
    if (r != 0) {
        BRISEL_LOGE("open fail for:%d\n", r);
        return r;
    }
    if (connId) *connId = connection->getConnId();
    return 0;
}

void MultiChannelSession::addConnection(int connId, const std::shared_ptr<Connection>& connection,
                                        bool useTcp) {
    {
        std::lock_guard<std::mutex> lock(m_mapMutex);
        m_connections.emplace(connId, connection);
    }
    std::lock_guard<std::mutex> lock(m_statMutex);
    m_stat->connectionsOpened += 1;
    if (m_stat->connectionsOpened == 2) m_stat->secondChannel = useTcp ? 1 : 2;
}

std::shared_ptr<Connection> MultiChannelSession::getConnection(int connId) const {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    auto it = m_connections.find(connId);
    return it == m_connections.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> MultiChannelSession::findConnection(const Connection* connection) const {
    if (!connection) return nullptr;
    std::lock_guard<std::mutex> lock(m_mapMutex);
    for (const auto& entry : m_connections)
        if (entry.second.get() == connection) return entry.second;
    return nullptr;
}

std::vector<std::shared_ptr<Connection>> MultiChannelSession::connectionsSnapshot() const {
    std::lock_guard<std::mutex> lock(m_mapMutex);
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(m_connections.size());
    for (const auto& entry : m_connections) out.push_back(entry.second);
    return out;
}

int MultiChannelSession::sendToConnection(int connId, const unsigned char* data, int length) {
    std::shared_ptr<Connection> connection = getConnection(connId);
    if (!connection) return kErrSessionUnknownId;
    const int r = connection->send(data, length);
    innerOnSendResult(connection, length, r);
    return r;
}

void MultiChannelSession::clearConnId(int connId, bool cancelTimer) {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    postIo([self, connId, cancelTimer]() {
        BRISEL_LOGW("ConnectionMap will clear connId:%d cancelTimer:%d\n", connId, cancelTimer ? 1 : 0);
        auto session = self.lock();
        if (!session) return;
        if (cancelTimer) session->cancelTickTimer();
        std::shared_ptr<Connection> dropped;
        {
            std::lock_guard<std::mutex> lock(session->m_mapMutex);
            auto it = session->m_connections.find(connId);
            if (it == session->m_connections.end()) return;
            dropped = std::move(it->second);
            session->m_connections.erase(it);
        }
        // The connection is released here, outside the map lock.
    });
}

void MultiChannelSession::callbackTryCloseMobileChannel(int keepConnId) {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    postIo([self, keepConnId]() {
        auto session = self.lock();
        if (!session) return;
        for (const auto& c : session->connectionsSnapshot()) {
            if (!isMobileNetworkType(c->getConnectionConfig(kConnectionNetType))) continue;
            if (c->getConnId() == keepConnId) continue;
            BRISEL_LOGW("[No.%d]close phone channel due to user access\n", c->getConnId());
            c->close();
        }
    });
}

// ---- handshake ---------------------------------------------------------------

int MultiChannelSession::sendHandshakeReq(const std::shared_ptr<Connection>& connection, int connId) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    std::shared_ptr<IHandshakeListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        listener = m_handshakeListener.lock();
    }
    if (!listener) return kSessionErrGone;
    const int length = listener->getHandshakeReqLen(connId);
    // A request that cannot exist is an error of its own; sending nothing
    // would leave the connection waiting for a reply that never comes.
    if (length < 1) {
        innerOnSessionError(connection, kSessionErrBadArgs, "Fail to send handshake req");
        return kSessionErrBadArgs;
    }
    unsigned char* request = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(length)));
    if (!request) {
        innerOnSessionError(connection, kSessionErrAlloc, "Fail to send handshake req");
        return kSessionErrAlloc;
    }
    int ret = listener->fillHandshakeReq(connId, length, request);
    if (ret != 0) {
        std::free(request);
        innerOnSessionError(connection, ret, "Fail to send handshake req");
        return ret;
    }
    const int sent = innerSendHandshakeReq(connection, request, length);
    std::free(request);
    if (sent == length) return 0;
    // A short count is no clean answer either.
    ret = sent < 0 ? sent : kSessionErrSendMemory;
    innerOnSessionError(connection, ret, "Fail to send handshake req");
    return ret;
}

int MultiChannelSession::processHandshakeRsp(const std::shared_ptr<Connection>& connection,
                                             const unsigned char* data, int length) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    std::shared_ptr<IHandshakeListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        listener = m_handshakeListener.lock();
    }
    if (!listener) return kSessionErrGone;
    const int id = connection->getConnId();
    const int ret = listener->checkHandshakeRsp(data, length, id);
    if (ret != 0) {
        innerOnSessionError(connection, ret, "Fail to processHandshakeRsp");
        return ret;
    }
    BRISEL_LOGV("[No.%d]has handshaked succ\n", id);
    connection->setConnectionConfig(kConnectionHandshakeDone, 1);
    innerOnSessionHandshakeSucc(connection);
    return 0;
}

// ---- receiving and reports ---------------------------------------------------

int MultiChannelSession::onConnectionRecv(const std::shared_ptr<Connection>& connection,
                                          std::shared_ptr<DataWrapper> buffer) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (m_errorReported.load()) {
        BRISEL_LOGV("MultiChannelSession has callback, ignore deal with recv\n");
        if (buffer) {
            buffer->setLength(0);
            m_recvPool->put(std::move(buffer));
        }
        return kSessionErrGone;
    }
    return innerOnConnectionRecv(connection, std::move(buffer));
}

void MultiChannelSession::callbackOpen() {
    m_openReported.store(true);
    m_lastRecvTimeMs.store(nowMs());
    armTickTimer(m_tickIntervalMs.load());
    std::weak_ptr<IMultiChannelSessionCallback> cb = callback();
    postCallback([cb]() {
        if (auto c = cb.lock()) c->onOpen();
    });
}

void MultiChannelSession::callbackError(int code, const std::string& message) {
    if (m_errorReported.exchange(true)) {
        BRISEL_LOGE("Multi Channel Has Callback Error before, now error:%d\n", code);
        return;
    }
    int runMode;
    {
        std::lock_guard<std::mutex> lock(m_statMutex);
        runMode = m_stat->runMode;
    }
    int reported = code;
    if (runMode == 0)
        reported = code - 30000;
    else if (runMode == 2)
        reported = code - 40000;
    BRISEL_LOGE("Multi Channel Error, now error:%d detail:%s\n", reported, message.c_str());

    for (const auto& c : connectionsSnapshot()) collectConnectionStat(c);
    printConnectionStat(true);
    callbackStat();

    std::weak_ptr<IMultiChannelSessionCallback> cb = callback();
    std::string copy = message;
    postCallback([cb, reported, copy]() {
        if (auto c = cb.lock()) c->onSessionError(reported, copy);
    });
}

// ---- timer -------------------------------------------------------------------

void MultiChannelSession::armTickTimer(int64_t delayMs) {
    if (m_tickTimer) m_tickTimer->arm(delayMs * 1000);
}

void MultiChannelSession::cancelTickTimer() {
    if (m_tickTimer) m_tickTimer->cancel();
}

int64_t MultiChannelSession::nextTickDelayMs(int64_t nowMs) const {
    const int64_t interval = m_tickIntervalMs.load();
    const int timeout = m_openTimeoutMs.load();
    if (m_openReported.load() || timeout <= 0) return interval;
    const int64_t left = m_openStartMs.load() + timeout - nowMs;
    return std::max<int64_t>(0, std::min(interval, left));
}

void MultiChannelSession::dropAllConnections() {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    postIo([self]() {
        auto session = self.lock();
        if (!session) return;
        std::unordered_map<int, std::shared_ptr<Connection>> dropped;
        std::lock_guard<std::mutex> lock(session->m_mapMutex);
        dropped.swap(session->m_connections);
    });
}

// ---- statistics and the tick ---------------------------------------------------

void MultiChannelSession::setRunMode(int mode) {
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(m_statMutex);
    m_stat->runMode = mode;
    if (mode == 1)
        m_stat->msRunModeOne = now;
    else
        m_stat->msRunModeOther = now;
}

SessionStat MultiChannelSession::statSnapshot() const {
    std::lock_guard<std::mutex> lock(m_statMutex);
    return *m_stat;
}

void MultiChannelSession::withStat(const std::function<void(SessionStat&)>& f) {
    std::lock_guard<std::mutex> lock(m_statMutex);
    f(*m_stat);
}

void MultiChannelSession::onTimerCheck() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (checkOpenTimeout(nowMs()) != 0) return;
    const auto connections = connectionsSnapshot();
    if (connections.empty()) {
        BRISEL_LOGW("Not have connection, close timer \n");
        return;
    }
    const int64_t now = nowMs();
    const bool printNow = m_statLogChecker.check(now);
    const int64_t lastRecv = m_lastRecvTimeMs.load();
    const int recvTimeout = m_recvTimeoutMs.load();
    int sessionFlags = (lastRecv != 0 && now - lastRecv > m_quietTimeMs.load()) ? kSessionFlagQuiet : 0;
    bool byNet = false;
    uint64_t mobileSent = 0, mobileRecv = 0, fixedSent = 0, fixedRecv = 0;

    for (const auto& c : connections) {
        const int netType = c->getConnectionConfig(kConnectionNetType);
        const int64_t bytesRecv = readMonitor64(*c, kMonitorBytesRecv);
        const int64_t bytesSent = readMonitor64(*c, kMonitorBytesSent);
        const int32_t pktRecv = readMonitor32(*c, kMonitorPacketsRecv);
        const int32_t pktSent = readMonitor32(*c, kMonitorPacketsSent);
        const int64_t keepAliveTime = readMonitor64(*c, kMonitorKeepAliveRttTime);
        const int ackRtt = c->getConnectionConfig(15);
        const int ack[4] = {c->getConnectionConfig(11), c->getConnectionConfig(12),
                            c->getConnectionConfig(13), c->getConnectionConfig(14)};
        const int keepAliveRtt = c->getConnectionConfig(16);
        const int keepAlive[4] = {c->getConnectionConfig(17), c->getConnectionConfig(18),
                                  c->getConnectionConfig(19), c->getConnectionConfig(20)};

        if (now - keepAliveTime > recvTimeout) byNet = true;
        const bool mobile = isMobileNetworkType(netType);
        if (mobile) {
            mobileSent += static_cast<uint64_t>(bytesSent);
            mobileRecv += static_cast<uint64_t>(bytesRecv);
        } else {
            fixedSent += static_cast<uint64_t>(bytesSent);
            fixedRecv += static_cast<uint64_t>(bytesRecv);
        }
        // No keep-alive sample yet: the session counts as quiet from here on.
        if (keepAlive[0] < 1) sessionFlags |= kSessionFlagQuiet;
        const int checkRet = c->checkConnectionAlive(true) | sessionFlags;
        innerCheckInterval(c, checkRet);
        if (printNow) {
            const int level = (connections.size() > 1 && ackRtt > 100) ? kLogInfo : kLogDebug;
            BRISEL_LOG(level,
                       "[No.%d]Stat M.%d traffic:%lld/%lld, pkn:%d/%d, rtt:%d/%d, ack:%d|%d|%d|%d, "
                       "keepAlive:%d|%d|%d|%d, checkRet:%d\n",
                       c->getConnId(), mobile ? 1 : 0, static_cast<long long>(bytesSent),
                       static_cast<long long>(bytesRecv), pktSent, pktRecv, ackRtt, keepAliveRtt, ack[0],
                       ack[1], ack[2], ack[3], keepAlive[0], keepAlive[1], keepAlive[2], keepAlive[3],
                       checkRet);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_statMutex);
        if (mobileSent != 0) {
            m_stat->tickMobileBytesSent = mobileSent;
            m_stat->tickMobileBytesRecv = mobileRecv;
        }
        if (fixedSent != 0) {
            m_stat->tickFixedBytesSent = fixedSent;
            m_stat->tickFixedBytesRecv = fixedRecv;
        }
    }
    if (printNow) printConnectionStat(false);

    std::weak_ptr<ISessionStatListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        listener = m_statListener;
    }
    postCallback([listener, mobileSent, mobileRecv, fixedSent, fixedRecv]() {
        if (auto l = listener.lock()) {
            l->onMobileTraffic(mobileSent, mobileRecv);
            l->onFixedTraffic(fixedSent, fixedRecv);
        }
    });

    if (checkRecvTimeout(now, byNet) == 0) armTickTimer(nextTickDelayMs(now));
}

int MultiChannelSession::checkOpenTimeout(int64_t nowMs) {
    if (m_openReported.load() || m_errorReported.load()) return 0;
    const int64_t started = m_openStartMs.load();
    const int timeout = m_openTimeoutMs.load();
    if (started == 0 || timeout <= 0 || nowMs - started < timeout) return 0;
    BRISEL_LOGE("multi_channel_session open timeout(%d) beyond\n", timeout);
    callbackError(kConnErrConnectTimeout, "mult_session open timeout");
    dropAllConnections();
    return -1;
}

int MultiChannelSession::checkRecvTimeout(int64_t nowMs, bool byNet) {
    const int64_t lastRecv = m_lastRecvTimeMs.load();
    const int timeout = m_recvTimeoutMs.load();
    if (lastRecv == 0 || nowMs - lastRecv <= timeout) return 0;
    BRISEL_LOGE("multi_channel_session recv timeout(%d) beyond.%d\n", timeout, byNet ? 1 : 0);
    if (byNet)
        callbackError(kSessionErrRecvTimeoutNet, "mult_session recv timeout by net");
    else
        callbackError(kSessionErrRecvTimeoutServer, "mult_session recv timeout by server");
    dropAllConnections();
    return -1;
}

void MultiChannelSession::collectConnectionStat(const std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    const bool mobile = isMobileNetworkType(c.getConnectionConfig(kConnectionNetType));
    const int64_t bytesRecv = readMonitor64(c, kMonitorBytesRecv);
    const int64_t bytesSent = readMonitor64(c, kMonitorBytesSent);
    const int32_t pktRecv = readMonitor32(c, kMonitorPacketsRecv);
    const int32_t pktSent = readMonitor32(c, kMonitorPacketsSent);
    const int32_t retrans = readMonitor32(c, kMonitorBsxRetransmits);
    const int32_t earlyRetrans = readMonitor32(c, kMonitorBsxEarlyRetransmits);
    {
        std::lock_guard<std::mutex> lock(m_statMutex);
        SessionStat& s = *m_stat;
        s.bytesSent += static_cast<uint64_t>(bytesSent);
        s.bytesRecv += static_cast<uint64_t>(bytesRecv);
        s.pktRecv += pktRecv;
        s.pktSent += pktSent;
        s.pktRetransmitted += retrans;
        s.pktEarlyRetransmitted += earlyRetrans;
        if (mobile) {
            s.mobileBytesRecv += static_cast<uint64_t>(bytesRecv);
            s.mobileBytesSent += static_cast<uint64_t>(bytesSent);
            s.mobilePktRecv += pktRecv;
            s.mobilePktSent += pktSent;
        } else {
            s.fixedBytesRecv += static_cast<uint64_t>(bytesRecv);
            s.fixedBytesSent += static_cast<uint64_t>(bytesSent);
            s.fixedPktRecv += pktRecv;
            s.fixedPktSent += pktSent;
        }
    }
    BRISEL_LOGI("connectionStat, [No.%d] traffic:%lld/%lld, pkgNum:%d/%d, retran:%d/%d, mobile.%d\n",
                c.getConnId(), static_cast<long long>(bytesSent), static_cast<long long>(bytesRecv), pktSent,
                pktRecv, retrans, earlyRetrans, mobile ? 1 : 0);
}

void MultiChannelSession::printConnectionStat(bool final) {
    SessionStat s;
    int64_t elapsed;
    {
        std::lock_guard<std::mutex> lock(m_statMutex);
        elapsed = sessionStatUpdatePeriod(m_stat, nowMs());
        s = *m_stat;
    }
    if (final) {
        BRISEL_LOGI(
            "Stat traffic:%lld/%lld, pkgNum:%d/%d, shutter:%0.3f|%0.3f|%0.3f, fps:%d(%d|%d|%d) period:%lld "
            "gid:%d, "
            "multi.%d, change:%d, runMode.%d/%llds final\n",
            static_cast<long long>(s.bytesSent), static_cast<long long>(s.bytesRecv), s.pktSent, s.pktRecv,
            s.pctShutter50, s.pctShutter100, s.pctShutter200, s.fps, s.droppableGroupsDelivered,
            s.keyGroupsDelivered, s.lateSegments, static_cast<long long>(s.msPeriod), s.finishGroupId,
            s.secondChannel, s.deliveryChannelChanges, s.runMode, static_cast<long long>(elapsed / 1000));
    } else if (s.fps < 50) {
        BRISEL_LOGI(
            "Stat traffic:%lld|%lld|%lld|%lld, shutter:%0.3f|%0.3f|%0.3f, fps:%d(%d|%d|%d) period:%lld "
            "gid:%d, "
            "multi.%d, change:%d, runMode.%d/%llds\n",
            static_cast<long long>(s.tickFixedBytesSent), static_cast<long long>(s.tickFixedBytesRecv),
            static_cast<long long>(s.tickMobileBytesSent), static_cast<long long>(s.tickMobileBytesRecv),
            s.pctShutter50, s.pctShutter100, s.pctShutter200, s.fps, s.droppableGroupsDelivered,
            s.keyGroupsDelivered, s.lateSegments, static_cast<long long>(s.msPeriod), s.finishGroupId,
            s.secondChannel, s.deliveryChannelChanges, s.runMode, static_cast<long long>(elapsed / 1000));
    }
}

void MultiChannelSession::callbackStat() {
    std::shared_ptr<ISessionStatListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        listener = m_statListener.lock();
    }
    if (!listener) return;
    const SessionStat copy = statSnapshot();
    listener->onSessionStat(&copy);
}

}  // namespace brisel
