#include "brisel-sdk/connection/brisel_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/common/clock.h"
#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_queue.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/common/brisel_errors.h"

namespace brisel {

namespace {

// Transport time in milliseconds, truncated to the engine's 32-bit clock.
uint32_t engineNow() { return static_cast<uint32_t>(nowMicros() / 1000); }

}  // namespace

BriselConnection::BriselConnection(std::shared_ptr<MemoryPool<DataWrapper>> bufferPool,
                                   std::shared_ptr<MemoryPool<BriselTimer>> timerPool,
                                   ISocketFactory* socketFactory, uint8_t recvCheck)
    : BaseConnection(kConnectionTypeBsx),
      m_recvBatch(std::make_shared<DatagramBatch>(kMaxReadsPerRound, kRecvBufferBytes)),
      m_socketFactory(socketFactory),
      m_tickDelegate(std::make_shared<BsxTimer>(this)),
      m_bufferPool(bufferPool ? std::move(bufferPool) : std::make_shared<MemoryPool<DataWrapper>>()),
      m_timerPool(timerPool ? std::move(timerPool) : std::make_shared<MemoryPool<BriselTimer>>()),
      m_recvCheck(recvCheck) {}

BriselConnection::~BriselConnection() {
    stopTick();
    if (m_tickTimer) {
        m_timerPool->put(std::move(m_tickTimer));
        m_tickTimer.reset();
    }
    // The socket holds this connection weakly; closing it first stops every
    // completion before the engine goes.
    if (m_socket) m_socket->Close();
    if (m_engine) {
        bsx_release(m_engine);
        std::free(m_engine);
        m_engine = nullptr;
    }
}

// ---- engine callbacks -------------------------------------------------------

int BriselConnection::socketOutput(void* owner, const uint8_t* bytes, int length) {
    auto* self = static_cast<BriselConnection*>(owner);
    if (!self->m_socket) return kSocketErrNotOpen;
    if (self->m_outputDepth > 0) {
        if (self->m_sendBatch.full()) self->flushOutput();
        if (self->m_sendBatch.append(bytes, length)) return length;
        // Larger than a slot (no segment of ours is): after what waits, alone.
        self->flushOutput();
    }
    const int result = self->m_socket->Write(bytes, length);
    if (result > 0) self->addSendBytes(result);
    return result;
}

void BriselConnection::flushOutput() {
    const int count = m_sendBatch.size();
    for (int at = 0; at < count && m_socket;) {
        const int sent = m_socket->WriteBatch(m_sendBatch, at);
        if (sent <= 0) {
            ++at;  // lost like a datagram on the path; the engine retransmits
            continue;
        }
        for (int i = at; i < at + sent; ++i) addSendBytes(m_sendBatch.length(i));
        at += sent;
    }
    m_sendBatch.clear();
}

void* BriselConnection::engineAlloc(void* owner, size_t size) {
    return static_cast<BriselConnection*>(owner)->m_engineMemory.allocate(size);
}

void BriselConnection::engineFree(void* owner, void* memory) {
    static_cast<BriselConnection*>(owner)->m_engineMemory.release(memory);
}

uint32_t BriselConnection::engineClock(void*) { return engineNow(); }

// ---- open -------------------------------------------------------------------

int BriselConnection::initSocket(const SocketAddr& address) {
    std::shared_ptr<BriselConnection> self =
        shared_from_this();  // throws bad_weak_ptr without a shared owner
    if (!m_socketFactory) return kSocketErrFailed;
    m_socket = m_socketFactory->create(self);
    if (!m_socket) return kSocketErrFailed;
    int result = m_socket->Open(AF_INET);
    if (result != 0) {
        BRISEL_LOGE("Open socket fail..%d\n", result);
        return result;
    }
    if (getTag() != 0) {
        result = m_socket->bindToNetwork(getTag());
        if (result != 0) return result;
    }
    result = m_socket->Connect(address);
    if (result != 0) BRISEL_LOGE("Connect socket fail..%d\n", result);
    return result;
}

int BriselConnection::open(const SocketAddr& address, int timeout) {
    SocketAddr peer = address;
    m_name = peer.toString(true);
    if (m_engine) {
        // One engine per connection: a second open would orphan the first.
        BRISEL_LOGE("create_bsx error, %d\n", kBsxErrCreate);
        return kBsxErrCreate;
    }

    int result = initSocket(peer);
    if (result != 0) {
        BRISEL_LOGE("init_socket error %d\n", result);
        return result;
    }

    auto* engine = static_cast<bsx_pcb*>(std::calloc(1, sizeof(bsx_pcb)));
    if (engine) {
        engine->owner = this;
        bsx_set_clock(engine, &BriselConnection::engineClock);
    }
    if (!engine || !create_bsx(engine, kMagic, engineNow())) {
        BRISEL_LOGE("create_bsx error, %d\n", kBsxErrCreate);
        std::free(engine);
        return kBsxErrCreate;
    }
    m_engine = engine;
    const int fastRetransmit = 1;
    bsx_setopt(m_engine, 0, BSX_OPT_FAST_RETRANSMIT, &fastRetransmit, sizeof(fastRetransmit));
    bsx_set_output(m_engine, &BriselConnection::socketOutput);
    bsx_set_alloc(m_engine, &BriselConnection::engineAlloc);
    bsx_set_free(m_engine, &BriselConnection::engineFree);
    if (!m_extraText.empty()) {
        const int length = std::min<int>(static_cast<int>(m_extraText.size()), kMaxFastOpenBytes);
        bsx_set_fastopen(m_engine, reinterpret_cast<const uint8_t*>(m_extraText.data()), length);
    }

    m_fec.setEngine(m_engine);

    registerBsx();
    m_connectStartMs = nowMillis();

    // The SYN leaves from a posted task, after open has returned.
    std::weak_ptr<BriselConnection> weak = shared_from_this();
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<BriselConnection> connection = weak.lock();
        if (!connection) {
            BRISEL_LOGV("BriselConnection has been free when bsx_open\n");
            return;
        }
        if (connection->state() == kConnStateClosed) return;  // closed before the SYN went out
        bsx_connect(connection->m_engine);
        connection->setState(kConnStateConnecting);
    });

    // Stored unchanged: no lower bound for this kind.
    setConnectionConfig(kConnectionConnectTimeout, timeout);
    return 0;
}

void BriselConnection::registerBsx() {
    std::weak_ptr<BriselConnection> weak = shared_from_this();
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<BriselConnection> connection = weak.lock();
        if (!connection) {
            BRISEL_LOGV("BriselConnection has been free when register_bsx\n");
            return;
        }
        if (connection->state() == kConnStateClosed) return;
        OutputScope scope(connection.get());
        connection->InternalRecvData();
    });

    m_tickTimer = m_timerPool->get();
    m_tickTimer->setDelegate(m_tickDelegate);
    armTick();
}

// ---- tick ---------------------------------------------------------------------

void BriselConnection::armTick() {
    if (m_tickTimer && m_engine) m_tickTimer->arm(static_cast<int64_t>(bsx_interval(m_engine)) * 1000);
}

void BriselConnection::stopTick() {
    if (m_tickTimer) m_tickTimer->cancel();
}

void BriselConnection::BsxTimer::onTimer() { m_connection->OnBSXTimeout(); }

void BriselConnection::OnBSXTimeout() {
    if (!m_engine || state() == kConnStateClosed) return;
    // Held across the error path, whose callbacks may drop the session's
    // reference.
    std::shared_ptr<BriselConnection> keep = shared_from_this();
    if (m_recvCheck == 0 && receiveTimedOut()) {
        const int recvTimeout = getConnectionConfig(kConnectionRecvTimeout);
        BRISEL_LOGE("OnBSXTimeout: just abandon connection when recv timeout(%d)\n", recvTimeout);
        internalDealWithError(kConnErrRecvTimeout, "bsx read timeout");
        return;
    }
    const uint32_t now = engineNow();
    int result = 0;
    {
        OutputScope scope(this);
        result = bsx_update(m_engine, now);
        // Acknowledgements free send memory only on input, but an input the
        // engine refused may still have carried one.
        if (result >= 0) m_backlog.push(m_engine);
    }
    if (result == BSX_ERR_CLOSED || result == BSX_ERR_RESET) {
        BRISEL_LOGE("bsx bsx_update:ret:%d, now:%lld\n", result, static_cast<long long>(now));
        internalDealWithError(kBsxErrUpdateClosed, "bsx timeout when state closed or rst");
        return;
    }
    armTick();
}

// ---- receiving ----------------------------------------------------------------

int BriselConnection::InternalRecvData() {
    if (!m_socket) return kSocketErrNotOpen;
    const int result = m_socket->ReadBatch(m_recvBatch);
    if (result == kSocketErrIoPending) return result;  // OnDataRead follows
    if (result >= 0) {
        inputBatch();
        return result;
    }
    BRISEL_LOGE("read udp socket error occur, errorCode:%d\n", result);
    internalDealWithError(result, "Fail to read udp socket");
    return result;
}

void BriselConnection::postRecvRound() {
    std::weak_ptr<BriselConnection> weak = shared_from_this();
    NetThread::PostTask(NetThread::IO, [weak]() {
        std::shared_ptr<BriselConnection> connection = weak.lock();
        if (!connection) {
            BRISEL_LOGV("BriselConnection has been free in InternalRecvDataWithMultTimes\n");
            return;
        }
        connection->InternalRecvDataWithMultTimes();
    });
}

void BriselConnection::inputBatch() {
    const int count = m_recvBatch->size();
    for (int i = 0; i < count && state() != kConnStateClosed; ++i) {
        const int length = m_recvBatch->length(i);
        if (length <= 0) continue;  // an empty datagram carries nothing
        addRecvBytes(length);
        tryFecInput(m_recvBatch->data(i), length);
    }
    m_recvBatch->clear();
}

void BriselConnection::InternalRecvDataWithMultTimes() {
    std::shared_ptr<BriselConnection> keep = shared_from_this();
    // The acknowledgements of the whole round leave together.
    OutputScope scope(this);
    int reads = 0;
    while (state() != kConnStateClosed) {
        if (reads >= kMaxReadsPerRound) {
            BRISEL_LOGD("OnDataRead while break when recv pkgs too much, read pkg num:%d\n", reads);
            postRecvRound();
            break;
        }
        const int result = InternalRecvData();
        if (result <= 0) break;
        reads += result;
        // The socket had no more waiting; its read watch reports what comes.
        if (result < kMaxReadsPerRound) break;
    }
    if (state() == kConnStateClosed) BRISEL_LOGE("OnDataRead while break when _state == closed\n");
    if (std::shared_ptr<IConnectionCallback> cb = callback()) cb->onReadDone(this);
}

void BriselConnection::OnDataRead(Socket*) {
    std::shared_ptr<BriselConnection> keep = shared_from_this();
    OutputScope scope(this);
    // The datagrams the socket's read watch read.
    const bool full = m_recvBatch->full();
    inputBatch();
    if (full) {
        InternalRecvDataWithMultTimes();
        return;
    }
    // A batch the socket could not fill: nothing more was waiting.
    if (std::shared_ptr<IConnectionCallback> cb = callback()) cb->onReadDone(this);
}

void BriselConnection::OnSocketError(Socket*, int code) {
    std::shared_ptr<BriselConnection> keep = shared_from_this();
    internalDealWithError(code, "socket error happen");
}

int BriselConnection::engineResultToError(int result, const char** message) {
    const char* text = nullptr;
    int code = 0;
    switch (result) {
        case BSX_ERR_EOF:
            code = kBsxErrEof;
            text = "BSX EOF";
            break;
        case BSX_ERR_RESET:
        case BSX_ERR_CLOSED:
            code = kBsxErrReset;
            text = "BSX RST";
            break;
        case BSX_ERR_FIELD:
            code = kBsxErrFieldIllegal;
            text = "BSX field illegal";
            break;
        case BSX_ERR_STATE:
            code = kBsxErrStateMismatch;
            text = "BSX pkg not match state";
            break;
        default:
            // Datagrams the FEC layer refused (-1 short, -3001 wrong magic,
            // -3002 an option past the header length: dropped and counted
            // there, since anyone who reaches the port can send them), the
            // engine's -1, duplicates and segments outside the window (-7),
            // no receive memory (-8), and repair segments the FEC layer
            // consumed (-3003): the connection goes on.
            break;
    }
    if (message) *message = text;
    return code;
}

int BriselConnection::tryFecInput(const uint8_t* data, int length) {
    if (!m_engine) return kBsxErrNoEngine;
    const uint64_t malformed = m_fec.malformedDatagrams();
    const int result = bsx_fec_input(&m_fec, m_engine, data, length);
    // A repair segment is ordinary traffic: its symbol may just have completed
    // a group whose rebuilt segments now wait in the engine.
    if (result < 0 && result != kFecRepairConsumed) {
        // The FEC layer logs its own refusals, a bounded number of times.
        if (result != BSX_ERR_REJECTED && m_fec.malformedDatagrams() == malformed) {
            BRISEL_LOGE("bsx_input error, ret = %d bsx_state:%d\n", result, m_engine->state);
        }
        const char* message = nullptr;
        const int code = engineResultToError(result, &message);
        if (result == BSX_ERR_EOF) {
            // The FIN may have completed the stream in the same input: the
            // bytes it made in-order go to the session before the end.
            deliver();
            internalDealWithError(code, message);
            return result;
        }
        if (code != 0) internalDealWithError(code, message);
        stateStep();
        return result;
    }
    stateStep();
    // The acknowledgements this input carried may have freed send memory.
    m_backlog.push(m_engine);
    bsx_flush(m_engine);
    deliver();
    return result;
}

void BriselConnection::stateStep() {
    if (state() == kConnStateConnecting && m_engine->state == BSX_ESTABLISHED) {
        m_lastRecvMs = nowMillis();
        setState(kConnStateConnected);
    }
}

int BriselConnection::deliver() {
    for (;;) {
        // Nothing in order waits (as for every acknowledgement the sending
        // side gets): no buffer is taken from the pool.
        if (bsx::listEmpty(&m_engine->rcvQueue)) return 0;
        std::shared_ptr<DataWrapper> buffer = m_bufferPool->get(kDeliveryBufferBytes);
        if (!buffer->isValid() || buffer->capacity() < kDeliveryBufferBytes) {
            BRISEL_LOGE("[No.%d]get empty object error, dataPtr:%p  capacity:%d\n", getConnId(),
                        static_cast<void*>(buffer->data()), buffer->capacity());
            if (!buffer->resize(kDeliveryBufferBytes)) {
                BRISEL_LOGE("[No.%d]bsx_app_recv error when realloc error, ret = %d\n", getConnId(),
                            kConnErrBufferGrowFailed);
                return kConnErrBufferGrowFailed;
            }
        }
        const int result = bsx_app_recv(m_engine, buffer->data(), buffer->capacity());
        if (result < 0) {
            BRISEL_LOGE("[No.%d]bsx_app_recv error, ret = %d\n", getConnId(), result);
            buffer->setLength(0);
            m_bufferPool->put(std::move(buffer));
            return result;
        }
        if (result == 0) {
            m_bufferPool->put(std::move(buffer));
            return 0;
        }
        BRISEL_LOGV("[No.%d]bsx_app_recv ret: %d\n", getConnId(), result);
        buffer->setLength(result);
        std::shared_ptr<IConnectionCallback> cb = callback();
        int answer = kConnErrNoCallback;
        if (cb) {
            answer = cb->onRecv(this, buffer);
        } else {
            buffer->setLength(0);
            m_bufferPool->put(std::move(buffer));
        }
        if (answer != 0) {
            BRISEL_LOGE("[No.%d]onConnectionRecv error, ret = %d, \n", getConnId(), answer);
            internalDealWithError(answer, "onConnectionRecv error");
            return answer;
        }
        m_lastRecvMs = nowMillis();
    }
}

// ---- sending ------------------------------------------------------------------

int BriselConnection::send(const uint8_t* data, int length) {
    if (!m_engine) {
        BRISEL_LOGE("[No:%d]bsx_send fail sendRet: %d\n", getConnId(), kBsxErrNoEngine);
        return kBsxErrNoEngine;
    }
    // A connection ended by close or an error takes nothing more, even while
    // its engine still counts as established.
    if (m_engine->state != BSX_ESTABLISHED || state() == kConnStateClosed) {
        BRISEL_LOGE("[No.%d]bsx_send fail sendRet: %d\n", getConnId(), kConnErrNotConnected);
        return kConnErrNotConnected;
    }
    if (length < 1 || !data) return bsx_app_send(m_engine, data, length);
    int result = 0;
    {
        OutputScope scope(this);
        result = m_backlog.take(m_engine, data, length);
    }
    if (result == kConnErrSendQueueFull) {
        // All or nothing: a send taken only in part would leave the caller a
        // stream cut at an unknown place.
        BRISEL_LOGE("[No.%d]bsx_send fail sendRet: %d backlog:%lld\n", getConnId(), result,
                    static_cast<long long>(m_backlog.waitingBytes()));
        return result;
    }
    BRISEL_LOGV("[No.%d]bsx_send sendRet: %d\n", getConnId(), result);
    return result;
}

// ---- closing ------------------------------------------------------------------

void BriselConnection::close() {
    if (m_engine && state() != kConnStateClosed) bsx_send_rst(m_engine);
    // Nothing is received or retransmitted after close: the session only
    // waits to release the connection, and the descriptor goes at once,
    // after what waits to be sent (the RST among it).
    stopTick();
    flushOutput();
    if (m_socket) m_socket->Close();
    m_backlog.clear();
    setState(kConnStateClosed);
}

void BriselConnection::internalDealWithError(int code, const std::string& message) {
    if (state() == kConnStateClosed) return;
    if (m_engine) bsx_send_rst(m_engine);
    stopTick();
    flushOutput();  // the RST and what the step sent before it
    if (m_socket) m_socket->Close();
    m_backlog.clear();
    BRISEL_LOGE("internalDealWithError error_code:%d detail:%s\n", code, message.c_str());
    if (std::shared_ptr<IConnectionCallback> cb = callback()) cb->onError(this, code, message);
    setState(kConnStateClosed);
}

// ---- the rest -----------------------------------------------------------------

void BriselConnection::setFastOpenListener(const std::weak_ptr<IFastOpenListener>&) {
    BRISEL_LOGE("Fastopen listener can't be set as not included\n");
}

int BriselConnection::getMonitorInfo(int type, void* out, int length) {
    switch (type) {
        case kMonitorPacketsSent:
        case kMonitorPacketsRecv:
        case kMonitorBytesSent:
        case kMonitorBytesRecv:
        case kMonitorKeepAliveRttTime:
            return BaseConnection::getMonitorInfo(type, out, length);
        default:
            break;
    }
    if (!m_engine) return kBsxErrNoEngine;
    if (type == kMonitorBsxStatistics) {
        int size = std::min<int>(length, static_cast<int>(sizeof(bsx_stat_info)));
        if (bsx_getopt(m_engine, 0, BSX_OPT_STATS, out, &size) != 0) return kBsxErrStatsRefused;
        return 0;
    }
    int value = 0;
    switch (type) {
        case kMonitorBsxSendMemory:
        case kMonitorBsxSendSpace: {
            bsx_stat_info info;
            bsx_monitor_info(m_engine, &info);
            if (type == kMonitorBsxSendMemory) {
                value = info.sendMemoryInUse;
                if (value > kSendQueueLogThreshold) BRISEL_LOGI("bsx_monitor_info: send queue: %d\n", value);
            } else {
                value = kSendMemoryBytes - info.sendMemoryInUse;
            }
            break;
        }
        case kMonitorBsxRetransmits:
            value = m_engine->retransmissionsTotal;
            break;
        case kMonitorBsxEarlyRetransmits:
            value = m_engine->earlyRetransmissions;
            break;
        default:
            return kConnErrUnknownMonitor;
    }
    if (!out || length < static_cast<int>(sizeof(value))) return kConnErrBufferTooSmall;
    std::memcpy(out, &value, sizeof(value));
    return 0;
}

}  // namespace brisel
