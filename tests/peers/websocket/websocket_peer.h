#pragma once

// A WebSocket server on 127.0.0.1 for tests of WebSocket clients. It
// accepts every handshake, records each message (with the path the client
// asked for) in arrival order, and can send to or close its connections.
//
// Threads: the server runs on its own thread; every method may be called
// from any thread.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace websocket_peer {

struct Message {
    int connection = 0;    // 1 for the first accepted connection, 2 for the next, ...
    std::string resource;  // the path and query of the handshake, "/view?name=PC1"
    bool binary = false;
    std::string payload;
};

class WebSocketPeer {
public:
    WebSocketPeer();
    ~WebSocketPeer();
    WebSocketPeer(const WebSocketPeer&) = delete;
    WebSocketPeer& operator=(const WebSocketPeer&) = delete;

    // Listens on 127.0.0.1:port (0 = a free port); false on failure.
    bool start(int port = 0);
    // Closes every connection, stops listening and joins the thread.
    void stop();
    int port() const { return m_port; }

    std::vector<Message> messages();
    // Waits up to timeoutMs for at least count messages.
    bool waitForMessages(size_t count, int timeoutMs);
    // Accepted connections so far, and those open now.
    int accepted();
    int openConnections();
    // Waits up to timeoutMs until `count` connections have been accepted in
    // all, or until none is open.
    bool waitForAccepted(int count, int timeoutMs);
    bool waitForNoConnection(int timeoutMs);
    // The resource of each accepted handshake, in order.
    std::vector<std::string> resources();

    // Sends a binary message on every open connection.
    void sendToAll(const std::string& payload);
    // Closes every open connection with status 1000.
    void closeAll();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}  // namespace websocket_peer
