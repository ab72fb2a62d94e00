#pragma once

#include <vector>

#include "brisel-sdk/session/multi_channel_session.h"

namespace brisel {

// The session kind over exactly one connection carrying plain bytes: frames
// go out unchanged, received blocks reach the user callback whole and in
// order, after the relay-proxy handshake when a handshake listener is set
// (the reply is taken by its length; bytes behind it in the same read are the
// first data).
// The connection is never replaced.
//
// Threads: as MultiChannelSession; the connection id is written by open
// (caller's thread, before the connection has any event) and read on the
// input/output thread.
class SingleSession : public MultiChannelSession {
public:
    // useTcp: one TcpConnection (kind 2), else one BriselConnection (kind 1).
    SingleSession(std::shared_ptr<MemoryPool<DataWrapper>> recvPool,
                  std::shared_ptr<MemoryPool<BriselTimer>> timerPool, bool useTcp);
    ~SingleSession() override = default;

    // getInfo types: the one connection's counters.
    static constexpr int kInfoPktRecv = 256;    // 32-bit
    static constexpr int kInfoPktSent = 257;    // 32-bit
    static constexpr int kInfoBytesRecv = 258;  // 64-bit
    static constexpr int kInfoBytesSent = 259;  // 64-bit

    // The connection's receive time-out (setting 4), ms.
    static constexpr int kConnectionRecvTimeoutMs = 30000;
    // The relay proxy's authorisation reply, bytes: the first bytes of the
    // stream once the request is sent; what follows it is data.
    static constexpr int kHandshakeRspLen = 8;

    int connectionId() const { return m_connId.load(); }

protected:
    int innerGetInfo(int type, void* out, int length) override;
    int innerSendFrame(const unsigned char* data, int length, int type) override;
    // The one connection's.
    int64_t innerSendRoomBytes() const override;
    int innerOpenSession(const SocketAddr* address, int timeoutMs) override;
    int innerSendHandshakeReq(const std::shared_ptr<Connection>& connection, const unsigned char* data,
                              int length) override;
    int innerCheckInterval(const std::shared_ptr<Connection>& connection, int flags) override { return 0; }
    void innerOnConnectionOpen(const std::shared_ptr<Connection>& connection) override;
    void innerOnConnectionClose(const std::shared_ptr<Connection>& connection) override;
    int innerOnConnectionRecv(const std::shared_ptr<Connection>& connection,
                              std::shared_ptr<DataWrapper> buffer) override;
    void innerOnSessionHandshakeSucc(const std::shared_ptr<Connection>& connection) override;
    int innerOnSessionError(const std::shared_ptr<Connection>& connection, int code,
                            const std::string& text) override;
    void innerOnSessionReadDone(const std::shared_ptr<Connection>& connection) override {}
    void innerOnSendResult(const std::shared_ptr<Connection>& connection, int length, int result) override {}

private:
    std::atomic<int> m_connId{-1};
    // The part of the handshake reply that has arrived (a read may end inside
    // it). Input/output thread only.
    std::vector<unsigned char> m_partialReply;
    const bool m_useTcp;
};

}  // namespace brisel
