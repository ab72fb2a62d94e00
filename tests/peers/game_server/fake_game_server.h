#pragma once

// A game server for tests, reached behind the fake relay proxy: it speaks
// the frame envelope with the client, records every client frame and sends
// what a test gives it. With enableHandshake it also plays the server's side
// of the session handshake: the server shake, the encryption negotiation
// under its own RSA key pair (the client must be pointed at it with
// clientSettings()), the capability reply and the round-trip echo; it then
// decrypts every client frame of a kind in the mask it announced. Each step
// can be scripted to answer wrongly. Video and audio are sent by tests
// through send() and the frame handler.
//
// It serves TCP and BSX connections as the relay proxy's backend
// (backend()), and the multi-channel stream through the stream proxy
// (attach()). Downstream bytes go to the newest connection: a reconnecting
// client finds the server where it left it (a backend connection made after
// the stream was attached takes the downstream from the stream for good).
//
// Threads: the proxy's connection threads (or the stream proxy's thread)
// run the server; every public operation may be called from any thread.

#include "tests/peers/game_server/game_server_crypto.h"
#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/relay_proxy/relay_backend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_proxy {
class FakeStreamProxy;
}

namespace game_server {

// How the server answers the handshake; the defaults are a well-behaved
// server that asks for the keyboard and mouse to be encrypted.
struct HandshakeScript {
    // The server shake's body: the tag "MorvaCG\0", then anything.
    Bytes shakeBody = {'M', 'o', 'r', 'v', 'a', 'C', 'G', 0, 1, 0, 0, 0};
    // The algorithm message: algorithm (0 unknown, 1 none, 2 RSA and AES),
    // key length, kind mask, the word after it; its body cut to
    // algorithmBodyLength bytes (12 is whole).
    uint16_t algorithm = 2;
    uint16_t keyLength = 64;
    uint32_t mask = (1u << 1) | (1u << 2);
    uint32_t wanted = 1;
    size_t algorithmBodyLength = 12;
    enum class KeyReply {
        kGood,            // the MD5-checked server half under the private key
        kBadDigest,       // a digest that does not match its key half
        kBlobBeyondBody,  // a blob length larger than the bytes that follow
        kOversizedBlob,   // 300 bytes: more than one RSA block
        kNone,            // no reply at all
    };
    KeyReply keyReply = KeyReply::kGood;
    // The server's encoding capabilities (control 9) after the client's.
    bool answerCapability = true;
    // The round-trip echo carries the client's stamp less this many ms, so
    // a test sees the session read it (0: the stamp as sent).
    bool echoRtt = true;
    int64_t rttEchoShiftMs = 0;
};

class FakeGameServer {
public:
    FakeGameServer();
    ~FakeGameServer();
    FakeGameServer(const FakeGameServer&) = delete;
    FakeGameServer& operator=(const FakeGameServer&) = delete;

    // Bytes written first on every connection the proxy hands over.
    void setGreeting(Bytes bytes);
    // Called for each client frame as it arrives; returns bytes to answer
    // with (may be empty). Set before the first connection.
    void setFrameHandler(std::function<Bytes(const ClientFrame&)> handler);

    // Downstream bytes, queued until a connection is served.
    void send(Bytes bytes);

    // Plays the server's side of the handshake (before the first
    // connection). The server's key pair is made here.
    void enableHandshake(HandshakeScript script = HandshakeScript());
    // Settings text that points a client at this server's public key.
    std::string clientSettings();
    // Waits for the client's begin message.
    bool waitForBegin(int timeoutMs);
    // Waits until count frames of the type (and control sub-type, when not
    // negative) arrived.
    bool waitForFrames(uint32_t type, int subType, size_t count, int timeoutMs);
    // The frames of one type (and control sub-type) in arrival order.
    std::vector<ClientFrame> framesOf(uint32_t type, int subType = -1);
    // The AES key text both sides derived (empty before the key exchange).
    std::string aesKeyText();

    // The relay proxy's backend for TCP and BSX connections.
    std::shared_ptr<relay_proxy::IRelayBackend> backend();
    // Serves the stream proxy's upstream and downstream; before its start.
    void attach(relay_proxy::FakeStreamProxy& proxy);
    // Takes TCP connections of its own on 127.0.0.1 (the game server's
    // port of a direct connection, without the proxy): false on failure.
    bool listenDirect();
    int directPort() const { return m_directPort; }
    // Closes the direct listener and its connections, and joins them.
    void stop();

    // Aborts the newest connection with a reset (RST): the client's receive
    // fails with ECONNRESET, a disconnect with a non-zero sub-code. Later
    // connections are served as usual.
    void resetConnection();
    // Closes the newest connection the proxy handed over in order, once what
    // is queued for it is written: a server that ends after its exit
    // message. With the stream proxy, finish its channel instead.
    void closeConnection();

    std::vector<ClientFrame> frames();
    // Waits up to timeoutMs for at least count client frames.
    bool waitForFrames(size_t count, int timeoutMs);
    // Connections served so far, and whether any sent a malformed stream.
    int connectionCount();
    bool malformed();

    struct State;

private:
    void acceptLoop();

    std::shared_ptr<State> m_state;
    int m_directFd = -1;
    int m_directPort = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_directMutex;  // guards the two below
    std::vector<std::thread> m_directThreads;
    std::vector<int> m_directConnections;
};

}  // namespace game_server
