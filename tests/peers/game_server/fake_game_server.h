#pragma once

// A game server for tests, reached behind the fake relay proxy: it speaks
// the frame envelope with the client, records every client frame and sends
// what a test gives it. The handshake, encryption, video and audio of later
// steps are scripted by tests through send() and the frame handler.
//
// It serves TCP and BSX connections as the relay proxy's backend
// (backend()), and the multi-channel stream through the stream proxy
// (attach()). Downstream bytes go to the newest connection: a reconnecting
// client finds the server where it left it.
//
// Threads: the proxy's connection threads (or the stream proxy's thread)
// run the server; every public operation may be called from any thread.

#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/relay_proxy/relay_backend.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace relay_proxy {
class FakeStreamProxy;
}

namespace game_server {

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
