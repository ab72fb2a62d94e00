#pragma once

#include "netrelay/net_relay_client.h"

#include "brisel-sdk/session/multi_channel_session_api.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NetRelay {

// The client behind createMultiClient: one brisel session through the
// session facade, its callbacks translated to the caller's NetRelayCallback.
//
// Modes: 1 single session over one reliable-datagram connection, 2 single
// session over one TCP connection (in both the caller sends its own
// authorisation after onOpen: no handshake listener is installed), 3 the
// multi-channel stream session, which sends the authorisation request built
// here first on every connection and checks the proxy's reply.
//
// Threads: the caller's (construction, open, send, setRecvTimeout, close,
// destruction); the session's callback thread (onOpen, onRecv, and close on
// a session error); the input/output thread (the handshake listener); and
// the client's wait thread, which delivers onClose exactly once per
// successful open, before close returns. Nothing reaches the caller's
// callback after onClose. release must not be called from inside onClose.
//
// onClose(0, 0) follows the caller's own close and an orderly end by the
// peer (a TCP close, -12031, and the BSX end-of-stream, -5, both become 0);
// a session that ended otherwise gives onClose(0, its code): the BSX peer's
// FIN (-10010), a reset, a time-out (-12038 opening, handshake included;
// -10006, -12042 or -12049 receiving), a refused authorisation (-2015), ...
class MultiClientPrivate : public NetRelayClient {
public:
    // The open timeout of the session, ms.
    static constexpr int kOpenTimeoutMs = 5000;

    MultiClientPrivate(bool rateControlOff, std::string sessionText, std::string requestText,
                       std::string requestAddress, std::string authText, int mode, bool noTcpChannel);
    ~MultiClientPrivate() override;

    MultiClientPrivate(const MultiClientPrivate&) = delete;
    MultiClientPrivate& operator=(const MultiClientPrivate&) = delete;

    NetRelayProtoType getProtoType() override;
    int open(const char* host, int port, NetRelayCallback* callback) override;
    void close() override;
    int send(const void* data, int length) override;
    void setRecvTimeout(int milliseconds) override;

    // The facade kind the mode runs on.
    static int sessionKindForMode(int mode);
    // The stored authorisation request (empty when it could not be built).
    const std::vector<unsigned char>& authRequest() const { return m_request; }

    // The object the session calls back. Holds the request bytes itself, so
    // the handshake steps need nothing of the client; the session callbacks
    // reach the client only while it is attached.
    class MultiChannelAdapter : public brisel::IMultiChannelSessionCallback,
                                public brisel::IHandshakeListener {
    public:
        MultiChannelAdapter(MultiClientPrivate* client, std::vector<unsigned char> request);
        // Waits for a session callback in progress; none reaches the client after.
        void detach();
        // Returns once no session callback is in progress (at once on the
        // thread that runs one).
        void sync();

        void onOpen() override;
        void onSessionError(int code, std::string message) override;
        void onRecv(const unsigned char* data, int length) override;

        int getHandshakeReqLen(int connId) override;
        int fillHandshakeReq(int connId, int length, unsigned char* target) override;
        int checkHandshakeRsp(const unsigned char* reply, int length, int connId) override;

    private:
        std::recursive_mutex m_mutex;  // held while a session callback runs
        MultiClientPrivate* m_client;  // null once detached
        const std::vector<unsigned char> m_request;
    };

private:
    void sessionOpened();
    void sessionReceived(const unsigned char* data, int length);
    void sessionError(int code);
    void waitThreadMain();

    brisel::MultiChannelSessionApi* m_session = nullptr;  // owned; released to the input/output thread
    const std::string m_requestText;
    const std::string m_requestAddress;
    const std::string m_authText;
    const int m_mode;
    const bool m_rateControlOff;
    const bool m_noTcpChannel;
    std::vector<unsigned char> m_request;
    std::shared_ptr<MultiChannelAdapter> m_adapter;

    NetRelayCallback* m_callback = nullptr;  // borrowed; stored by open
    std::atomic<bool> m_closed{false};
    std::atomic<int> m_lastError{0};
    std::atomic<int> m_recvTimeoutMs{16000};

    std::mutex m_openSendMutex;  // serialises open and send
    std::mutex m_closeMutex;     // serialises close; with m_closeCond for the delivered flag
    std::condition_variable m_closeCond;
    bool m_closeStarted = false;    // guarded by m_closeMutex
    bool m_closeDelivered = false;  // guarded by m_closeMutex
    std::mutex m_waitMutex;         // with m_waitCond for the requested flag
    std::condition_variable m_waitCond;
    bool m_closeRequested = false;  // guarded by m_waitMutex
    std::thread m_waitThread;
    std::atomic<bool> m_waitThreadStarted{false};
    std::atomic<std::thread::id> m_waitThreadId{};
};

}  // namespace NetRelay
