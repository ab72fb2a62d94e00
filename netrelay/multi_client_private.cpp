#include "netrelay/multi_client_private.h"

#include "netrelay/proxy_proto_helper.h"

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/log/log.h"

#include <algorithm>
#include <cstring>

namespace NetRelay {

namespace {

constexpr int kModeBsx = 1;
constexpr int kModeTcp = 2;
constexpr int kModeStream = 3;

// Session codes the caller sees as a clean end, onClose(0, 0): the BSX
// engine's end-of-stream and a TCP peer's orderly close. The game session
// reads 0 as "disconnect ok" and its driver reconnects only on a non-zero
// code, so a server that closes after its exit message must not look like a
// failure. Resets, time-outs and refusals keep their codes.
constexpr int kCodeBsxEof = BSX_ERR_EOF;
constexpr int kCodePeerClosed = brisel::kSocketErrPeerClosed;
constexpr int kCodeReadTimeout = brisel::kConnErrRecvTimeout;
constexpr int kErrNoSession = brisel::kRelayErrNoSession;

// Stream-session parameters set for the TCP channel.
constexpr int kParamMainConnections = 2;
constexpr int kParamMainProtocol = 5;

}  // namespace

// ---- adapter -------------------------------------------------------------------

MultiClientPrivate::MultiChannelAdapter::MultiChannelAdapter(MultiClientPrivate* client,
                                                             std::vector<unsigned char> request)
    : m_client(client), m_request(std::move(request)) {}

void MultiClientPrivate::MultiChannelAdapter::detach() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_client = nullptr;
}

void MultiClientPrivate::MultiChannelAdapter::sync() { std::lock_guard<std::recursive_mutex> lock(m_mutex); }

void MultiClientPrivate::MultiChannelAdapter::onOpen() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_client) m_client->sessionOpened();
}

void MultiClientPrivate::MultiChannelAdapter::onSessionError(int code, std::string message) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_client) m_client->sessionError(code);
}

void MultiClientPrivate::MultiChannelAdapter::onRecv(const unsigned char* data, int length) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_client) m_client->sessionReceived(data, length);
}

int MultiClientPrivate::MultiChannelAdapter::getHandshakeReqLen(int connId) {
    return static_cast<int>(m_request.size());
}

int MultiClientPrivate::MultiChannelAdapter::fillHandshakeReq(int connId, int length, unsigned char* target) {
    if (!target || length < 0) return kErrBadArgument;
    std::memset(target, 0, static_cast<size_t>(length));
    // Never more than the request holds.
    const size_t n = std::min(static_cast<size_t>(length), m_request.size());
    if (n > 0) std::memcpy(target, m_request.data(), n);
    return 0;
}

int MultiClientPrivate::MultiChannelAdapter::checkHandshakeRsp(const unsigned char* reply, int length,
                                                               int connId) {
    if (!reply || length < static_cast<int>(ProxyProtoHelper::getAuthRspLen())) return kErrBadAuthReply;
    int result = 0;
    unsigned short value = 0;
    if (ProxyProtoHelper::parseAuthRsp(reply, length, result, value) != 0) return kErrBadAuthReply;
    // A proxy that refuses the authorisation must not be taken for one that
    // let the connection through: the session would report itself open and
    // send into a connection the proxy does not serve.
    if (result != 0) {
        BRISEL_LOGW("[No.%d]relay proxy refused the authorisation, result:%d value:%d\n", connId, result,
                    value);
        return kErrBadAuthReply;
    }
    return 0;
}

// ---- client --------------------------------------------------------------------

int MultiClientPrivate::sessionKindForMode(int mode) {
    if (mode == kModeBsx) return brisel::kSessionKindBsx;
    if (mode == kModeTcp) return brisel::kSessionKindTcp;
    return brisel::kSessionKindStream;
}

MultiClientPrivate::MultiClientPrivate(bool rateControlOff, std::string sessionText, std::string requestText,
                                       std::string requestAddress, std::string authText, int mode,
                                       bool noTcpChannel)
    : m_requestText(std::move(requestText)),
      m_requestAddress(std::move(requestAddress)),
      m_authText(std::move(authText)),
      m_mode(mode),
      m_rateControlOff(rateControlOff),
      m_noTcpChannel(noTcpChannel) {
    m_session = brisel::createMultiChannelSessionApi(sessionKindForMode(mode));

    const std::string auth = m_authText + "&ProtoSelect=multi";
    unsigned char* request = nullptr;
    const unsigned int length =
        ProxyProtoHelper::getAuthReq(&request, false, m_rateControlOff, m_requestAddress.c_str(),
                                     m_requestText.c_str(), auth.c_str(), kModeStream);
    if (request && length > 0) m_request.assign(request, request + length);
    ProxyProtoHelper::freeCommReq(request);

    m_adapter = std::make_shared<MultiChannelAdapter>(this, m_request);
    if (m_session) m_session->setText(std::move(sessionText));
}

MultiClientPrivate::~MultiClientPrivate() {
    close();
    m_adapter->detach();
    brisel::releaseMultiChannelSessionApi(m_session);
    m_session = nullptr;
    if (m_waitThread.joinable()) m_waitThread.join();
}

NetRelayProtoType MultiClientPrivate::getProtoType() {
    if (m_mode == kModeBsx) return kNetRelayProtoBsxSingle;
    if (m_mode == kModeTcp) return kNetRelayProtoTcp;
    if (m_mode == kModeStream && !m_noTcpChannel) return kNetRelayProtoMultiTcp;
    return kNetRelayProtoMultiNoTcp;
}

int MultiClientPrivate::open(const char* host, int port, NetRelayCallback* callback) {
    if (m_closed.load()) return kErrReopenAfterClose;
    // One open per client: a second wait thread would have nothing to wait for.
    if (m_waitThreadStarted.load()) return kErrReopenAfterClose;
    if (!m_session) return kErrNoSession;
    // Stream mode sends the authorisation first on every connection; with
    // none built, no connection could ever be authorised.
    if (m_mode == kModeStream && m_request.empty()) {
        BRISEL_LOGE("the authorisation request could not be built\n");
        return kErrNoMemory;
    }

    m_session->setCallback(m_adapter);
    if (m_mode == kModeStream) m_session->setHandshakeListener(m_adapter);
    m_callback = callback;
    if (m_mode == kModeStream && !m_noTcpChannel) {
        BRISEL_LOGI("mctp_tcp_enable!\n");
        m_session->setIntParam(kParamMainProtocol, 2);
        m_session->setIntParam(kParamMainConnections, 1);
    }

    // A host that is not a dotted IPv4 text would become 0.0.0.0, which is
    // this very machine.
    brisel::SocketAddr endpoint(host ? host : "", port);
    if (!endpoint.isValid() || port < 1 || port > 65535) return kErrBadArgument;

    std::lock_guard<std::mutex> lock(m_openSendMutex);
    m_session->setRecvTimeout(m_recvTimeoutMs.load());
    const int r = m_session->open(&endpoint, kOpenTimeoutMs);
    if (r < 0) return r;
    m_waitThreadStarted.store(true);
    m_waitThread = std::thread([this]() { waitThreadMain(); });
    return 0;
}

int MultiClientPrivate::send(const void* data, int length) {
    std::lock_guard<std::mutex> lock(m_openSendMutex);
    if (!m_session) return kErrNoSession;
    const int r = m_session->send(static_cast<const unsigned char*>(data), length);
    return r < 0 ? r : 0;
}

void MultiClientPrivate::setRecvTimeout(int milliseconds) {
    m_recvTimeoutMs.store(milliseconds);
    if (m_session) m_session->setRecvTimeout(milliseconds);
}

void MultiClientPrivate::close() {
    // From here on no open or received block reaches the caller; a delivery
    // already running finishes first (on the callback thread itself this
    // passes at once).
    m_closed.store(true);
    m_adapter->sync();

    std::unique_lock<std::mutex> lock(m_closeMutex);
    if (!m_closeStarted) {
        m_closeStarted = true;
        if (m_session) m_session->close();
        {
            std::lock_guard<std::mutex> wait(m_waitMutex);
            m_closeRequested = true;
        }
        m_waitCond.notify_all();
    }
    // onClose has been delivered when close returns (unless close is called
    // from onClose itself).
    if (m_waitThreadStarted.load() && std::this_thread::get_id() != m_waitThreadId.load())
        m_closeCond.wait(lock, [this]() { return m_closeDelivered; });
}

void MultiClientPrivate::sessionOpened() {
    if (m_closed.load() || !m_callback) return;
    m_callback->onOpen(0, 0);
}

void MultiClientPrivate::sessionReceived(const unsigned char* data, int length) {
    if (m_closed.load() || !m_callback) return;
    m_callback->onRecv(data, length);
}

void MultiClientPrivate::sessionError(int code) {
    BRISEL_LOGI("into on Session Error, retCode %d\n", code);
    m_lastError.store(code);
    if (code == kCodeReadTimeout) BRISEL_LOGI("read time out\n");
    if (code == kCodePeerClosed) m_lastError.store(0);
    close();
}

void MultiClientPrivate::waitThreadMain() {
    m_waitThreadId.store(std::this_thread::get_id());
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_waitCond.wait(lock, [this]() { return m_closeRequested; });
    }
    if (m_callback) {
        int code = m_lastError.load();
        if (code == kCodeBsxEof) {
            code = 0;
            m_lastError.store(0);
        }
        m_callback->onClose(0, code);
    }
    std::lock_guard<std::mutex> lock(m_closeMutex);
    m_closeDelivered = true;
    m_closeCond.notify_all();
}

}  // namespace NetRelay
