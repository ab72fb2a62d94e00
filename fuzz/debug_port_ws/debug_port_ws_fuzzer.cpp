// What a debug viewer sends the debug port over its WebSocket is peer
// bytes: the handshake reply, then frames of any kind, cut anywhere. The
// port's real client reads them from a loopback server that sends the
// input and then ends its side; every message must reach the port's
// callback whole and within the client's message bound, only while the
// port is connected, and the port must wind down cleanly however the bytes
// end (a broken handshake, a close frame, a cut frame, nothing at all).
//
// Input: byte 0 bit 0 set: the server answers the handshake correctly and
// the rest follows as frames; clear: the rest is the whole answer.

#include "gamelink/debug/debug_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

using cg::client::debug::DebugPortCallback;
using cg::client::debug::DebugPortFactory;
using cg::client::debug::IDebugPort;

// The client's bound on one message (websocketpp's configuration).
constexpr size_t kMaxMessageBytes = 32000000;
// Generous bounds on a busy machine: past them the port has hung.
constexpr int kAcceptWaitMs = 20000;
constexpr int kDrainWaitMs = 20000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "debug_port_ws: %s\n", what);
    std::abort();
}

class Checker : public DebugPortCallback {
public:
    void onConnected() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connected) fail("connected twice");
        m_connected = true;
    }
    void onReceived(const uint8_t* data, unsigned length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected || m_disconnected) fail("message outside the connection");
        if (length > kMaxMessageBytes || (length > 0 && data == nullptr)) fail("bad message");
        volatile uint8_t sum = 0;
        for (unsigned i = 0; i < length; ++i) sum += data[i];
    }
    void onDisconnected() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_disconnected) fail("disconnected twice");
        m_disconnected = true;
    }

private:
    std::mutex m_mutex;
    bool m_connected = false;
    bool m_disconnected = false;
};

// The loopback listener, made once; each input takes one connection.
int listener(int& port) {
    static int fd = -1;
    static int boundPort = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("no loopback listener");
        boundPort = ntohs(address.sin_port);
    }
    port = boundPort;
    return fd;
}

// libFuzzer's -timeout alarm interrupts the waits of every input: an
// interrupted wait goes on for the rest of its time.
bool waitReadable(int fd, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

ssize_t receive(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client has gone: what it read is what counts
        sent += static_cast<size_t>(n);
    }
}

// The handshake answer for the client's request, RFC 6455 section 4.2.2.
std::string handshakeAnswer(const std::string& request) {
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = request.find(field);
    if (at == std::string::npos) fail("no key in the request");
    const size_t end = request.find("\r\n", at);
    const std::string key =
        request.substr(at + field.size(), end - at - field.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[32] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int port = 0;
    const int listening = listener(port);

    Checker checker;
    IDebugPort* debugPort = DebugPortFactory::create();
    debugPort->setCallback(&checker);
    debugPort->startSend(("ws://127.0.0.1:" + std::to_string(port) + "/debug").c_str());

    if (!waitReadable(listening, kAcceptWaitMs)) fail("the port never connected");
    int peer = -1;
    do {
        peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    } while (peer < 0 && errno == EINTR);
    if (peer < 0) fail("accept failed");
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!waitReadable(peer, kAcceptWaitMs)) fail("no handshake request");
        const ssize_t n = receive(peer, buffer, sizeof(buffer));
        if (n <= 0) fail("the request was cut");
        request.append(buffer, static_cast<size_t>(n));
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    sendAll(peer, (data[0] & 1) != 0 ? handshakeAnswer(request) + rest : rest);
    ::shutdown(peer, SHUT_WR);
    // Whatever the client sends (records, a close, pongs) is drained until
    // it closes its end: by then it has read everything it will read.
    for (;;) {
        if (!waitReadable(peer, kDrainWaitMs)) fail("the client never closed");
        if (receive(peer, buffer, sizeof(buffer)) <= 0) break;
    }
    ::close(peer);

    debugPort->stopSend();
    DebugPortFactory::destroy(debugPort);
    return 0;
}
