/*
 * Binds the multi-channel session base to one connection, whose id in m_connId is the link between
 * the methods: open stores it, and sending, room and counter queries look the connection up by it
 * on each call. Events come back on the input/output thread. Without a handshake, connecting
 * reports the session open at once; with one, the request goes out first and incoming bytes are
 * gathered until the reply is complete. Later blocks are posted to the callback thread.
 */
#include "brisel-sdk/session/single_session.h"

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/log/log.h"

#include <algorithm>
#include <cstring>

namespace brisel {

// The flag is used twice, for the session kind given to the base and for the connection options in
// innerOpenSession, so the two agree.
SingleSession::SingleSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                             std::shared_ptr<MemoryPool<BriselTimer>> timerPool, bool useTcp)
    : MultiChannelSession(std::move(recvPool), std::move(timerPool),
                          useTcp ? kSessionKindTcp : kSessionKindBsx),
      m_useTcp(useTcp) {}

int SingleSession::innerGetInfo(int type, void* out, int length) {
    std::shared_ptr<Connection> connection = getConnection(m_connId.load());
    // Before a successful open the id is still -1, so the lookup finds nothing and this error is
    // returned.
    if (!connection) return kErrSessionUnknownId;
    switch (type) {
        case kInfoPktRecv:
            return connection->getMonitorInfo(kMonitorPacketsRecv, out, length);
        case kInfoPktSent:
            return connection->getMonitorInfo(kMonitorPacketsSent, out, length);
        case kInfoBytesRecv:
            return connection->getMonitorInfo(kMonitorBytesRecv, out, length);
        case kInfoBytesSent:
            return connection->getMonitorInfo(kMonitorBytesSent, out, length);
        default:
            return kSessionErrNoSupport;
    }
}

int SingleSession::innerSendFrame(const unsigned char* data, int length, int type) {
    return sendToConnection(m_connId.load(), data, length);
}

int64_t SingleSession::innerSendRoomBytes() const {
    std::shared_ptr<Connection> connection = getConnection(m_connId.load());
    // Without its connection the send task reports the loss itself.
    return connection ? connection->sendRoomBytes() : Connection::kSendRoomUnbounded;
}

int SingleSession::innerOpenSession(const SocketAddr* address, int timeoutMs) {
    ConnectionOptions options;
    options.address = address;
    options.openTimeoutMs = timeoutMs;
    options.setting4 = kConnectionRecvTimeoutMs;
    options.useTcp = m_useTcp;
    options.networkType = 0;
    options.networkId = 0;
    int id = -1;
    const int r = openConnection(options, &id);
    // Stored only on success: a failed open leaves the former id in place.
    if (r == 0) m_connId.store(id);
    return r;
}

int SingleSession::innerSendHandshakeReq(const std::shared_ptr<Connection>& connection,
                                         const unsigned char* data, int length) {
    return connection->send(data, length);
}

void SingleSession::innerOnConnectionOpen(const std::shared_ptr<Connection>& connection) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (handshakeEnabled())
        sendHandshakeReq(connection, connection->getConnId());
    else
        callbackOpen();
}

// Nothing is reported to the user here, unlike in innerOnSessionError; a later send is still
// accepted and fails on the input/output thread.
void SingleSession::innerOnConnectionClose(const std::shared_ptr<Connection>& connection) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    clearConnId(connection->getConnId(), true);
}

int SingleSession::innerOnConnectionRecv(const std::shared_ptr<Connection>& connection,
                                         std::shared_ptr<DataWrapper> buffer) {
    BRISEL_DCHECK_RUN_ON(NetThread::IO);
    if (!buffer) return 0;
    if (handshakeEnabled() && connection->getConnectionConfig(kConnectionHandshakeDone) == 0) {
        // At least 1 here, because the partial reply is cleared as soon as it reaches 8 bytes. For
        // reads of "OK-", "re" and "plyfirst ", want is 8, 5 and 3; the last read gives take 3 and
        // rest 6, so "first " goes on as data.
        const size_t want = kHandshakeRspLen - m_partialReply.size();
        // A negative length is raised to 0 before the cast, which would otherwise turn it into a
        // huge size.
        const size_t take = std::min(want, static_cast<size_t>(std::max(0, buffer->length())));
        m_partialReply.insert(m_partialReply.end(), buffer->data(), buffer->data() + take);
        int r = 0;
        if (m_partialReply.size() == static_cast<size_t>(kHandshakeRspLen)) {
            r = processHandshakeRsp(connection, m_partialReply.data(), kHandshakeRspLen);
            m_partialReply.clear();
        }
        const int rest = buffer->length() - static_cast<int>(take);
        // The block ends here if the reply was refused, is still incomplete or had nothing behind
        // it. Such reads do not update the last receive time.
        if (r != 0 || rest <= 0 || connection->getConnectionConfig(kConnectionHandshakeDone) == 0) {
            buffer->setLength(0);
            recvPool()->put(std::move(buffer));
            return r;
        }
        // The first data came in the same read as the reply.
        std::memmove(buffer->data(), buffer->data() + take, static_cast<size_t>(rest));
        buffer->setLength(rest);
    }
    setLastRecvTime(nowMs());
    // The task holds the callback weakly, so a queued block does not keep it alive, and the pool
    // strongly, so the buffer can be returned even if the session has gone.
    std::weak_ptr<IMultiChannelSessionCallback> cb = callback();
    std::shared_ptr<MemoryPool<DataWrapper>> pool = recvPool();
    NetThread::PostTask(NetThread::CALLBACK, [cb, buffer, pool]() mutable {
        auto c = cb.lock();
        if (!c) return;
        c->onRecv(buffer->data(), buffer->length());
        buffer->setLength(0);
        pool->put(std::move(buffer));
    });
    return 0;
}

void SingleSession::innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>& connection) {
    callbackOpen();
}

int SingleSession::innerOnSessionError(const std::shared_ptr<Connection>& connection, int code,
                                       const std::string& text) {
    BRISEL_LOGW("[No.%d] innerOnSessionError, errCode:%d detail:%s\n", connection->getConnId(), code,
                text.c_str());
    callbackError(code, text);
    clearConnId(connection->getConnId(), true);
    return 0;
}

}  // namespace brisel
