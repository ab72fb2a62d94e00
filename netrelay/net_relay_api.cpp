/*
 * Implements the library's static entry points: log routing, client factories and a one-shot TCP
 * probe of a relay proxy. The transport logs through forwardLogLine, which reads the caller's
 * receiver from an atomic pointer, so the receiver can be swapped while other threads log. A plain
 * flag ties createMultiClient, which starts the runtime, to cleanup, which stops it, so both
 * belong on one thread. The probe keeps its state on the stack and gives each stage its own return
 * code.
 */
#include "netrelay/net_relay_api.h"

#include "netrelay/multi_client_private.h"
#include "netrelay/proxy_proto_helper.h"
#include "netrelay/tcp_client_private.h"

#include "brisel-sdk/base/brisel_sdk.h"

#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/log/log.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace NetRelay {

namespace {

using LogCallback = int (*)(int level, const char* line);

// The caller's line receiver, stored by setLogCallback at any time and read
// by whichever thread logs.
std::atomic<LogCallback> g_callerLog{nullptr};

// Set by the first createMultiClient, which starts the transport runtime;
// cleared by cleanup, which stops it. The caller's thread only.
bool g_runtimeStarted = false;

// Loads the pointer once, so a setLogCallback(nullptr) on another thread cannot turn it null
// between the test and the call. A receiver just replaced may still be running on a logging thread
// when setLogCallback returns.
int forwardLogLine(int level, const char* line) {
    LogCallback callback = g_callerLog.load(std::memory_order_acquire);
    if (callback == nullptr || line == nullptr) return 0;
    return callback(level, line);
}

constexpr int kAbilityPort = 20008;
constexpr int kAbilityTimeoutMs = 2000;
constexpr int kAbilityReplyBuffer = 128;

int abilityPort() {
    const char* text = std::getenv("NETRELAY_ABILITY_PORT");
    if (text == nullptr || text[0] == '\0') return kAbilityPort;
    char* end = nullptr;
    long port = std::strtol(text, &end, 10);
    // The whole text must be a number in range, or the default stands: "8080x" stops at the x,
    // "70000" is too large, and a number that overflows comes back as LONG_MAX or LONG_MIN, which
    // the range test rejects too.
    if (*end != '\0' || port < 1 || port > 65535) return kAbilityPort;
    return static_cast<int>(port);
}

// Reads the flags first and changes O_NONBLOCK alone, so the descriptor's other status flags
// survive.
bool setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Closes the descriptor on every way out of the probe.
struct SocketCloser {
    int fd;
    ~SocketCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

CGNetErrorCode NetRelayApi::init() {
    // Nothing to start on this platform: sockets need no library start-up.
    brisel::setLogLevel(brisel::kLogInfo);
    // The forwarder is installed instead of the caller's pointer, so a later setLogCallback takes
    // effect without touching the transport again.
    brisel::setLogCallback(forwardLogLine);
    return kCGNetSuccess;
}

CGNetErrorCode NetRelayApi::setLogCallback(int (*callback)(int level, const char* line)) {
    // The release store pairs with the acquire load in forwardLogLine: what the caller prepared
    // before this call is visible to a thread that logs through the new receiver.
    g_callerLog.store(callback, std::memory_order_release);
    return kCGNetSuccess;
}

void NetRelayApi::cleanup() {
    // Does nothing if no multi client was made since the last cleanup, so a repeated call is
    // harmless.
    if (g_runtimeStarted) {
        brisel::cleanupSdk();
        g_runtimeStarted = false;
    }
}

NetRelayClient* NetRelayApi::createNetClient(NetRelayProtoType type) {
    if (type != kNetRelayProtoTcp) return nullptr;
    return new TCPClientPrivate();
}

NetRelayClient* NetRelayApi::createMultiClient(bool rateControlOff, std::string sessionText,
                                               std::string requestText, std::string requestAddress,
                                               std::string authText, int mode, bool noTcpChannel) {
    if (!g_runtimeStarted) {
        // The result is not looked at: started already (by an earlier user)
        // is as good as started here.
        brisel::initSdk();
        g_runtimeStarted = true;
    }
    return new MultiClientPrivate(rateControlOff, std::move(sessionText), std::move(requestText),
                                  std::move(requestAddress), std::move(authText), mode, noTcpChannel);
}

void NetRelayApi::release(NetRelayClient* client) { delete client; }

int NetRelayApi::getLastSocketError() { return errno; }

int NetRelayApi::queryProxyAbility(const char* address, ProxyAbility& ability, int& socketError) {
    brisel::SocketAddr proxy(address, abilityPort());
    // A text that is not a dotted IPv4 address would otherwise become
    // 0.0.0.0, which reaches this very machine.
    if (!proxy.isValid()) {
        BRISEL_LOGE("queryProxyAbility: bad proxy address\n");
        return kErrBadArgument;
    }
    sockaddr_in sin{};
    proxy.toSockaddrIn(&sin);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return kErrSocketCreate;
    SocketCloser closer{fd};

    // The remainder in milliseconds is scaled to microseconds: 2000 gives {2, 0}, 2500 would give
    // {2, 500000}. The limit holds for each recv, not for the reply as a whole.
    timeval tv{kAbilityTimeoutMs / 1000, (kAbilityTimeoutMs % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return kErrRecvTimeout;
    // A blocking connect could wait for the system's own, much longer limit; non-blocking, it
    // returns at once and poll bounds the wait.
    if (!setBlocking(fd, false)) return kErrNonBlocking;

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
        if (errno != EINPROGRESS) return kErrConnectTimeout;
        // The deadline is fixed before the loop so that signals cannot stretch the wait: an
        // interruption after 500 ms leaves about 1500 ms for the next poll.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAbilityTimeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return kErrConnectTimeout;
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kErrSelect;
            if (n == 0) return kErrConnectTimeout;
            break;
        }
        // A refused connect is a failed connect.
        int soError = 0;
        socklen_t len = sizeof(soError);
        // poll also wakes for a connect that failed, so a positive result says only that the
        // attempt is over; SO_ERROR tells how it ended.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
            return kErrConnectTimeout;
    }
    // SO_RCVTIMEO has effect only on a blocking socket; left non-blocking, recv would fail with
    // EAGAIN before the proxy could answer.
    if (!setBlocking(fd, true)) return kErrBlocking;

    unsigned char* request = nullptr;
    unsigned int requestLen = ProxyProtoHelper::getAbilityDiscussReq(&request, false, true, true, true, 3);
    if (request == nullptr || requestLen == 0) {
        ProxyProtoHelper::freeCommReq(request);
        return kErrNoMemory;
    }
    // Without MSG_NOSIGNAL, a proxy that has already closed could raise SIGPIPE and end the
    // process; with it, send just fails.
    ssize_t sent = ::send(fd, request, requestLen, MSG_NOSIGNAL);
    ProxyProtoHelper::freeCommReq(request);
    if (sent <= 0) return kErrSend;

    unsigned char reply[kAbilityReplyBuffer] = {};
    int got = 0;
    const int want = static_cast<int>(ProxyProtoHelper::getAbilityDiscussRspLen());
    while (got < want) {
        // Offers all the free buffer, not only the missing bytes, so surplus bytes arriving with
        // the reply count in got and the parser can refuse the length.
        ssize_t n = ::recv(fd, reply + got, sizeof(reply) - static_cast<size_t>(got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // 0 stands for a proxy that closed early, EAGAIN for a receive timeout. errno is saved
            // before logging, which may change it.
            socketError = n == 0 ? 0 : errno;
            BRISEL_LOGE("queryProxyAbility: read failed after %d bytes, errno %d\n", got, socketError);
            return kErrRecv;
        }
        got += static_cast<int>(n);
    }

    bool tcp = false, udp = false, multi = false;
    int result = ProxyProtoHelper::parseAbilityDiscussRsp(reply, got, tcp, udp, multi);
    if (result == 0) {
        ability.tcp = tcp;
        ability.udp = udp;
        ability.multi = multi;
    } else {
        BRISEL_LOGE("queryProxyAbility: bad reply %d (%d bytes)\n", result, got);
    }
    return result;
}

}  // namespace NetRelay
