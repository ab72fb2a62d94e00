/*
 * Runs one session over a set of connections and owns their map, the send buffers, the tick timer
 * and the statistics. Callers come in on their own threads; sending, closing and opening
 * connections happen on the input/output thread, and open, error and traffic reports are posted to
 * the callback thread. open has to come first, since it gives the timer and connection callbacks
 * their weak reference to the session. After that a repeating tick checks the open and receive
 * timeouts. The first reported error makes the session refuse frames and ignore received data
 * until it is opened again.
 */
#include "brisel-sdk/session/multi_channel_session.h"

#include <algorithm>
#include <cstdlib>
#include <future>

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

bool postIo(std::function<void()> task) { return NetThread::PostTask(NetThread::IO, std::move(task)); }
bool postCallback(std::function<void()> task) {
    return NetThread::PostTask(NetThread::CALLBACK, std::move(task));
}

bool onIoThread() { return NetThread::RunsOnCurrentThread(NetThread::IO); }

// Times sendFrame reads the room again while frames are being handed on.
constexpr int kRoomLooks = 3;

static_assert(TcpConnection::kSendRoomBytes == MultiChannelSession::kMaxFrameBytes &&
                  BsxSendBacklog::kRoomBytes == MultiChannelSession::kMaxFrameBytes,
              "the frame limit is the send room of either connection kind");

// A connection's timers and socket watches belong to the input/output thread,
// and its destructor cancels them: destroyed elsewhere, it races a timer
// firing on it. The reference made here hands the connection to the
// input/output thread when its last copy drops on another thread. When the
// post fails the runtime has stopped (no timer fires any more) and the failed
// task destroys the connection at once.
std::shared_ptr<Connection> releasedOnIoThread(std::shared_ptr<Connection> connection) {
    // Read before the move below empties connection. The new reference points at the same object,
    // while its deleter owns the original reference; the deleter moves that owner out and so
    // chooses where it ends, here on the input/output thread or inside the posted task.
    Connection* raw = connection.get();
    return std::shared_ptr<Connection>(raw, [owner = std::move(connection)](Connection*) mutable {
        std::shared_ptr<Connection> last = std::move(owner);
        if (onIoThread()) return;
        postIo([last = std::move(last)]() mutable { last.reset(); });
    });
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
        // Called with the mutex released. This local may be the last reference, and the session
        // then ends with this method, dropping its own reference to the delegate as well.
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

    // The connection arrives as a raw pointer. The map turns it into a shared reference, which
    // keeps it alive through the handler even if the handler takes it out of the map. Data from a
    // connection the map does not hold is answered with kSessionErrGone and goes no further.
    int onRecv(Connection* connection, const std::shared_ptr<DataWrapper>& buffer) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared =
            session ? session->m_connections.findByObject(connection) : nullptr;
        if (!shared) return kSessionErrGone;
        return session->onConnectionRecv(shared, buffer);
    }

    void onStateChanged(Connection* connection, int state) override {
        // Other states have no handler in the session, so they are dropped before a lock is taken.
        if (state != kConnStateConnected && state != kConnStateClosed) return;
        auto session = lockSession();
        std::shared_ptr<Connection> shared =
            session ? session->m_connections.findByObject(connection) : nullptr;
        if (!shared) return;
        if (state == kConnStateConnected)
            session->innerOnConnectionOpen(shared);
        else
            session->innerOnConnectionClose(shared);
    }

    void onError(Connection* connection, int code, const std::string& message) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared =
            session ? session->m_connections.findByObject(connection) : nullptr;
        if (!shared) return;
        session->innerOnSessionError(shared, code, message);
    }

    void onReadDone(Connection* connection) override {
        auto session = lockSession();
        std::shared_ptr<Connection> shared =
            session ? session->m_connections.findByObject(connection) : nullptr;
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

// Both pools may be null: the session then makes its own receive pool and creates the timer
// directly. The two callback objects exist from here on but reach no session until open gives them
// one, because weak_from_this yields nothing while a constructor runs.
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
}

// The timer goes back to its pool cancelled and without a delegate, or its next user could wake
// this session's delegate. The connections are dropped while the pools still exist; where this
// holds the last reference on another thread, releasedOnIoThread passes the connection to the
// input/output thread.
MultiChannelSession::~MultiChannelSession() {
    if (m_tickTimer) {
        m_tickTimer->cancel();
        m_tickTimer->setDelegate(std::weak_ptr<BriselTimer::Delegate>());
        if (m_timerPool) m_timerPool->put(std::move(m_tickTimer));
    }
    ConnectionMap::Entries connections = m_connections.takeAll();
    connections.clear();
    m_sendPool.clear();
}

int64_t MultiChannelSession::nowMs() { return nowMicros() / 1000; }

// ---- facade operations -----------------------------------------------------

void MultiChannelSession::setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) {
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        m_handshakeListener = std::move(listener);
    }
    // Raised after the listener is stored, so a reader that sees the flag finds the listener in
    // place.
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

// Handed out weak on purpose: the posted tasks lock it when they run, so a callback released in
// the meantime is skipped and not kept alive by the queue.
std::weak_ptr<IMultiChannelSessionCallback> MultiChannelSession::callback() const {
    std::lock_guard<std::mutex> lock(m_paramMutex);
    return m_callback;
}

int MultiChannelSession::setStrParam(int key, std::string value) {
    innerSetStrParam(key, value);
    return 0;
}

// innerSetIntParam gets each key first, and two keys are handled here as well. The fast-open value
// is stored for the next openConnection. For the run mode the statistics are printed before the
// switch, while the old mode still applies. The result is 0 whatever the key.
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

// Below 20000 the tick runs at half the timeout: 8000 gives a tick every 4000 ms, so silence is
// noticed at most about 4000 ms late. From 20000 up the interval stays as it was. openConnection
// derives the keep-alive time from this value, so set it before opening.
void MultiChannelSession::setRecvTimeout(int ms) {
    m_recvTimeoutMs.store(ms);
    if (ms < 20000) m_tickIntervalMs.store(ms / 2);
}

// Clears the report and log flags, so a session opened again can report anew, and stores the start
// time before the deadline timer is posted, as checkOpenTimeout measures from it. The session must
// be owned by a shared_ptr, or std::bad_weak_ptr is thrown before anything changes. The lock stays
// held through innerOpenSession, so a close or an otherwise acceptable frame from another thread
// waits for it.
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
    m_tooLargeLogged.store(false);
    m_openReported.store(false);
    m_openTimeoutMs.store(timeoutMs);
    m_openStartMs.store(nowMs());
    setRunMode(1);
    std::weak_ptr<BriselTimer> timer = m_tickTimer;
    postIo([timer, timeoutMs]() {
        // The first tick is set to the open deadline. The timer takes microseconds, so 30000 ms
        // becomes 30,000,000; the cast precedes the multiplication because an int would overflow
        // above about 2,147,483 ms.
        if (auto t = timer.lock()) t->arm(static_cast<int64_t>(timeoutMs) * 1000);
    });
    return innerOpenSession(address, timeoutMs);
}

int MultiChannelSession::send(const unsigned char* data, int length) { return sendFrame(data, length, 0); }

// sendTask gives types below kStreamFrameTypeBase to innerSendFrame, so such a type is replaced
// here. The frame still goes to sendFrame, and the caller learns of the change from the log alone.
int MultiChannelSession::setFrameProcessInfo(const unsigned char* data, int length, int type) {
    if (type < kStreamFrameTypeBase) {
        BRISEL_LOGW("Not support setFrameProcessInfo info for type:%d, force change to AFR_INFO type\n",
                    type);
        type = kFrameProcessInfoType;
    }
    return sendFrame(data, length, type);
}

// A return of 0 means the frame was queued, not sent: a failure in sendTask arrives later through
// onSessionError. Refusals come back at once as a code and leave the posted counters as they were.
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
    if (length > maxFrameBytes()) {
        if (!m_tooLargeLogged.exchange(true))
            BRISEL_LOGW("Fail to send data, as no connection can ever take it, len:%d most:%d\n", length,
                        maxFrameBytes());
        return kSessionErrFrameTooLarge;
    }
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::shared_ptr<DataWrapper> buffer;
    {
        std::lock_guard<Lock> guard(m_lock);
        // A caller faster than the link is told here, before anything of the
        // frame is taken: what waits for the connection stays bounded, and a
        // frame the session took is never dropped for want of room.
        // What is on its way is read before the room: a frame handed on in
        // between is then counted twice (a refusal too many, never one too
        // few), as the room it took shows before it leaves the posted count.
        // Only the input/output thread lowers the posted count (the lock
        // keeps other callers out), so an unchanged count after the room was
        // read means no frame but the one being handed on counted twice.
        int64_t posted = 0, postedFrames = 0, room = 0, roomFrames = 0;
        for (int look = 0; look < kRoomLooks; ++look) {
            posted = m_postedSendBytes.load();
            postedFrames = m_postedSendFrames.load();
            room = innerSendRoomBytes();
            roomFrames = innerSendRoomFrames();
            if (m_postedSendFrames.load() == postedFrames) break;
        }
        // Framing is charged for the queued frames plus this one. With 2 frames of 1000 bytes
        // posted, an overhead of 10 and a new frame of 500, the need is 2000 + 500 + 30 = 2530; a
        // room of exactly 2530 is enough, 2529 is refused.
        const int64_t framing = (postedFrames + 1) * innerSendOverheadBytes();
        if (posted + length + framing > room || postedFrames + 1 > roomFrames) {
            if (!m_roomRefusalLogged.exchange(true))
                BRISEL_LOGW(
                    "Fail to send data, as the connection has no room, len:%d posted:%lld room:%lld "
                    "frames posted:%lld room:%lld\n",
                    length, static_cast<long long>(posted), static_cast<long long>(room),
                    static_cast<long long>(postedFrames), static_cast<long long>(roomFrames));
            return kSessionErrSendMemory;
        }
        // An accepted frame arms the refusal log again, so a run of refusals writes one line.
        m_roomRefusalLogged.store(false);
        buffer = m_sendPool.get(100);
        // A pooled wrapper may come without memory or with too little. Capacity is tested again
        // after the resize, and a shortfall ends in kSessionErrAlloc before the counters have
        // moved.
        if (!buffer->isValid() || buffer->capacity() < length) {
            if (!buffer->resize(length) || buffer->capacity() < length) {
                BRISEL_LOGE("Fail to alloc data for sending data, len:%d\n", length);
                return kSessionErrAlloc;
            }
        }
        buffer->assign(data, length);
        // Counted under the lock and before the post: the next caller already sees this frame, and
        // sendTask, which may run at once, takes off what was added instead of pushing the
        // counters below zero.
        m_postedSendBytes.fetch_add(length);
        m_postedSendFrames.fetch_add(1);
    }
    if (!postIo([self, buffer, type]() {
            if (auto session = self.lock()) session->sendTask(buffer, type);
        })) {
        // The task that lowers the counters will not run, so they are put back here; left raised,
        // they would take room from later frames for good.
        m_postedSendBytes.fetch_sub(length);
        m_postedSendFrames.fetch_sub(1);
        return kSessionErrRuntimeStopped;
    }
    return 0;
}

void MultiChannelSession::sendTask(const std::shared_ptr<DataWrapper>& buffer, int type) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    const int length = buffer->length();
    const int r = type < kStreamFrameTypeBase ? innerSendFrame(buffer->data(), length, type)
                                              : innerSendStreamFrame(buffer->data(), length, type);
    // After the send: the room the frame took is visible before it stops
    // counting as posted.
    m_postedSendBytes.fetch_sub(length);
    m_postedSendFrames.fetch_sub(1);
    // Anything but the full length is a failure. For a frame of 1000 bytes, a return of 600 is
    // reported as kSessionErrSendMemory, while a negative return is passed on as it is.
    if (r != length) {
        BRISEL_LOGE("Fail to send data as ret:%d len:%d type:%d\n", r, length, type);
        // A connection that took none or only part of the frame answers with
        // a count; that is a send that found no room, never a clean end.
        // sendFrame keeps frames within the room of the connections and of
        // the kind's own store, so a frame it took ends here only when one
        // of them refused it all the same: the stream already has a gap.
        callbackError(r < 0 ? r : kSessionErrSendMemory, "Fail to sendFrameData");
    }
    buffer->setLength(0);
    // A buffer that a large frame made grow past the limit is released instead, so rare big frames
    // do not pin their memory in the pool.
    if (buffer->capacity() <= kSendPoolKeepBytes) m_sendPool.put(buffer);
}

int MultiChannelSession::getInfo(int type, void* out, int length) { return innerGetInfo(type, out, length); }

int MultiChannelSession::innerGetInfo(int type, void* out, int length) { return kSessionErrNoSupport; }

// Returns before anything is closed. The task holds the session weakly: if the last owner lets go
// first, the destructor releases the connections and the final statistics are not reported.
void MultiChannelSession::close() {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::lock_guard<Lock> guard(m_lock);
    postIo([self]() {
        if (auto session = self.lock()) session->closeTask();
    });
}

// The timer is cancelled first so that no further tick is due, and the statistics are gathered
// while the connections are still open. The map is emptied after the close calls, so a closed
// event raised inside close still finds its connection there.
void MultiChannelSession::closeTask() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    cancelTickTimer();
    const auto connections = connectionsSnapshot();
    for (const auto& c : connections) collectConnectionStat(c);
    printConnectionStat(true);
    callbackStat();
    for (const auto& c : connections) c->close();
    ConnectionMap::Entries dropped = m_connections.takeAll();
}

// ---- connections -----------------------------------------------------------

std::shared_ptr<Connection> MultiChannelSession::createConnection(const ConnectionOptions& options) {
    if (options.useTcp) return std::make_shared<TcpConnection>(m_recvPool, getSocketFactory(kSocketTypeTcp));
    // Receive check on: the session's own checks end a silent connection.
    return std::make_shared<BriselConnection>(m_recvPool, m_timerPool, getSocketFactory(kSocketTypeUdp), 1);
}

// Configures the connection fully, then waits until the input/output thread has opened it and put
// it in the map. A caller on another thread must not hold a lock that work on that thread waits
// for, or neither goes on. connId may be null and is written on success alone.
int MultiChannelSession::openConnection(const ConnectionOptions& options, int* connId) {
    std::shared_ptr<Connection> connection = createConnection(options);
    // A null result stays unwrapped for the check below; a real connection gets its releasing
    // deleter before it is handed to the opening task or the map.
    if (connection) connection = releasedOnIoThread(std::move(connection));
    if (!connection) {
        BRISEL_LOGE("open fail for:%d\n", kSessionErrNoSupport);
        return kSessionErrNoSupport;
    }
    connection->setConnectionConfig(kConnectionNetType, options.networkType);
    connection->setTag(options.networkId);
    connection->setCallback(m_connectionCallback);
    connection->setConnectionConfig(kConnectionRecvTimeout, options.setting4);

    // Half the receive timeout, less 200 ms when that does not go below zero: 10000 gives 4800,
    // while 300 gives 150 and stays there. Probing an idle connection this early leaves time for
    // an answer before the receive timeout. The tick uses the same value as its quiet time.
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
    // Dropped before the wait below, so this thread does not keep the listener alive meanwhile.
    fastOpen.reset();

    // The connection is opened on the input/output thread, where all its
    // work runs; it enters the map in the same task, before any of its
    // events can be handled.
    SocketAddr address = options.address ? *options.address : SocketAddr();
    const int timeout = options.openTimeoutMs;
    const bool useTcp = options.useTcp;
    auto work = [this, connection, address, timeout, useTcp]() mutable -> int {
        const int r = connection->open(address, timeout);
        // An open that would block is still under way, so it counts as success; the connection
        // must be in the map for its later events to be found.
        if (r >= 0 || r == kSessionWouldBlock) {
            addConnection(connection->getConnId(), connection, useTcp);
            return 0;
        }
        return r;
    };
    int r;
    // On the input/output thread the work runs directly, since waiting there for a task of the
    // same thread would never end.
    if (onIoThread()) {
        r = work();
    } else {
        // std::function needs a copyable task and a std::promise can only be moved, hence the
        // shared pointer around it.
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
    // An id already in the map keeps its entry; the opening still counts.
    m_connections.insert(connId, connection);
    m_statistics.countOpenedConnection(useTcp);
}

std::shared_ptr<Connection> MultiChannelSession::getConnection(int connId) const {
    return m_connections.find(connId);
}

std::vector<std::shared_ptr<Connection>> MultiChannelSession::connectionsSnapshot() const {
    return m_connections.snapshot();
}

// An unknown id is answered without touching the send bookkeeping. Otherwise innerOnSendResult
// hears of the outcome, failed or short sends included, before the caller does.
int MultiChannelSession::sendToConnection(int connId, const unsigned char* data, int length) {
    std::shared_ptr<Connection> connection = getConnection(connId);
    if (!connection) return kErrSessionUnknownId;
    const int r = connection->send(data, length);
    innerOnSendResult(connection, length, r);
    return r;
}

// Takes one connection out of the map without calling close on it. The tick timer belongs to the
// whole session, so cancelTimer also ends the timeout checks for the connections that remain,
// until the timer is armed again.
void MultiChannelSession::clearConnId(int connId, bool cancelTimer) {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    postIo([self, connId, cancelTimer]() {
        BRISEL_LOGW("ConnectionMap will clear connId:%d cancelTimer:%d\n", connId, cancelTimer ? 1 : 0);
        auto session = self.lock();
        if (!session) return;
        if (cancelTimer) session->cancelTickTimer();
        // The connection is released here, outside the map's lock.
        std::shared_ptr<Connection> dropped = session->m_connections.erase(connId);
    });
}

// Closes the connections on a mobile network except keepConnId. It walks a snapshot, so a close
// that changes the map does not disturb the loop, and this method itself leaves the entries in the
// map.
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
        // Locked under the mutex but called outside it: a listener that calls one of the setters
        // would otherwise lock m_paramMutex a second time on the same thread. A listener that is
        // gone gives a return code alone, while the failures below are also reported as session
        // errors.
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
    // Zero-filled memory means that bytes the listener leaves unset go out as zeros, not as old
    // heap contents.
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
    // The request is freed right after this call, so innerSendHandshakeReq must be done with the
    // pointer when it returns.
    const int sent = innerSendHandshakeReq(connection, request, length);
    std::free(request);
    if (sent == length) return 0;
    // A short count is no clean answer either.
    ret = sent < 0 ? sent : kSessionErrSendMemory;
    innerOnSessionError(connection, ret, "Fail to send handshake req");
    return ret;
}

// The listener judges the reply: 0 accepts it, and another value is reported as the session error
// unchanged. Note the argument order, with the id last here but first in fillHandshakeReq.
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
    // The connection is marked before the success handler runs, so whatever the handler starts
    // already finds the handshake done.
    connection->setConnectionConfig(kConnectionHandshakeDone, 1);
    innerOnSessionHandshakeSucc(connection);
    return 0;
}

// ---- receiving and reports ---------------------------------------------------

int MultiChannelSession::onConnectionRecv(const std::shared_ptr<Connection>& connection,
                                          std::shared_ptr<DataWrapper> buffer) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    // Once an error is reported, late data must not reach the session's user. The buffer is
    // emptied and returned to the receive pool, and the connection is told kSessionErrGone.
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

// Ends the open phase, so checkOpenTimeout no longer applies. The receive clock starts now, which
// gives the peer a full timeout from the opening, and the timer changes from the open deadline to
// the regular interval.
void MultiChannelSession::callbackOpen() {
    m_openReported.store(true);
    m_lastRecvTimeMs.store(nowMs());
    armTickTimer(m_tickIntervalMs.load());
    std::weak_ptr<IMultiChannelSessionCallback> cb = callback();
    postCallback([cb]() {
        if (auto c = cb.lock()) c->onOpen();
    });
}

// The atomic exchange lets one caller through per opening; later errors are logged and dropped. It
// closes no connection itself: the timeout checks call dropAllConnections afterwards.
void MultiChannelSession::callbackError(int code, const std::string& message) {
    if (m_errorReported.exchange(true)) {
        BRISEL_LOGE("Multi Channel Has Callback Error before, now error:%d\n", code);
        return;
    }
    // Run modes 0 and 2 move the code into a range of their own: -5 is reported as -30005 in mode
    // 0 and as -40005 in mode 2. In other modes, such as the 1 that open sets, it stays -5.
    const int runMode = m_statistics.runMode();
    int reported = code;
    if (runMode == 0)
        reported = code - 30000;
    else if (runMode == 2)
        reported = code - 40000;
    BRISEL_LOGE("Multi Channel Error, now error:%d detail:%s\n", reported, message.c_str());

    // The statistics are collected while the connections are still in the map, and the listener
    // gets them before the error is posted to the user.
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

// Until the opening is reported, the next tick must not overshoot the deadline. With an interval
// of 10000, a timeout of 15000 and 8000 ms gone, 7000 are left and win over the interval; a
// deadline already past gives 0. Without an open timeout the interval applies as it is.
int64_t MultiChannelSession::nextTickDelayMs(int64_t nowMs) const {
    const int64_t interval = m_tickIntervalMs.load();
    const int timeout = m_openTimeoutMs.load();
    if (m_openReported.load() || timeout <= 0) return interval;
    const int64_t left = m_openStartMs.load() + timeout - nowMs;
    return std::max<int64_t>(0, std::min(interval, left));
}

// Posted even when called from a tick, so the running task finishes with its connections in place.
// The references are dropped without a close call, and a session that is already gone is simply
// skipped.
void MultiChannelSession::dropAllConnections() {
    std::weak_ptr<MultiChannelSession> self = weak_from_this();
    postIo([self]() {
        auto session = self.lock();
        if (!session) return;
        ConnectionMap::Entries dropped = session->m_connections.takeAll();
    });
}

// ---- statistics and the tick ---------------------------------------------------

void MultiChannelSession::setRunMode(int mode) { m_statistics.setRunMode(mode, nowMs()); }

SessionStat MultiChannelSession::statSnapshot() const { return m_statistics.snapshot(); }

void MultiChannelSession::withStat(const std::function<void(SessionStat&)>& f) { m_statistics.update(f); }

// One tick: open timeout, per-connection checks, traffic report, receive timeout. The timer is
// armed again at the very end, so a timeout or an empty map stops the ticking.
void MultiChannelSession::onTimerCheck() {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (checkOpenTimeout(nowMs()) != 0) return;
    const auto connections = connectionsSnapshot();
    if (connections.empty()) {
        BRISEL_LOGW("Not have connection, close timer \n");
        return;
    }
    TickContext context;
    // One clock reading serves the rest of the tick, so the connection checks, the receive timeout
    // and the next delay agree on the time.
    context.nowMs = nowMs();
    context.lastRecvMs = m_lastRecvTimeMs.load();
    context.quietTimeMs = m_quietTimeMs.load();
    context.recvTimeoutMs = m_recvTimeoutMs.load();
    const TickTraffic traffic = m_statistics.tick(
        connections, context,
        [this](const std::shared_ptr<Connection>& c, int flags) { innerCheckInterval(c, flags); });

    std::weak_ptr<ISessionStatListener> listener;
    {
        std::lock_guard<std::mutex> lock(m_paramMutex);
        listener = m_statListener;
    }
    // Traffic is captured by value and the listener weakly, as the task runs later on the callback
    // thread, when this tick has ended.
    postCallback([listener, traffic]() {
        if (auto l = listener.lock()) {
            l->onMobileTraffic(traffic.mobileSent, traffic.mobileRecv);
            l->onFixedTraffic(traffic.fixedSent, traffic.fixedRecv);
        }
    });

    if (checkRecvTimeout(context.nowMs, traffic.byNet) == 0) armTickTimer(nextTickDelayMs(context.nowMs));
}

// A start time of 0 means not opened yet, and a timeout of 0 or less switches the check off. The
// limit itself counts as expired: started at 1000 with 5000 allowed, it fires at 6000. The result
// of -1 tells the tick to stop.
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

// Here the limit itself still passes: with 5000 allowed, silence of 5000 is accepted and 5001 is
// not. A last receive time of 0 means the clock has not started. byNet, worked out by the tick's
// statistics, selects which of the two timeout codes is reported.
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
    m_statistics.collectConnection(*connection);
}

void MultiChannelSession::printConnectionStat(bool final) { m_statistics.print(final, nowMs()); }

// Unlike the other reports this one is called directly on the current thread, with the mutex
// released. The pointer leads to a local copy, so the listener must take what it needs before it
// returns.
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
