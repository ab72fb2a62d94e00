#pragma once

// An HTTP proxy on 127.0.0.1 for tests of clients that go through one. It
// takes CONNECT host:port (answers 200 and relays bytes both ways) and
// requests in absolute form ("POST http://host:port/path HTTP/1.1", passed
// on unchanged, then relayed). It only ever connects to loopback hosts
// (127.x.x.x, localhost, ::1); any other target gets 403. Set to refuse,
// it answers every request with 502 instead.
//
// Threads: one accept thread and one thread per connection; every method
// may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http_proxy_peer {

struct ProxyRequest {
    std::string method;  // "CONNECT", "POST", ...
    std::string target;  // "127.0.0.1:443" or "http://127.0.0.1:8080/path"
};

class HttpProxyPeer {
public:
    HttpProxyPeer() = default;
    ~HttpProxyPeer();
    HttpProxyPeer(const HttpProxyPeer&) = delete;
    HttpProxyPeer& operator=(const HttpProxyPeer&) = delete;

    // Listens on 127.0.0.1 at a free port; false on failure.
    bool start();
    // Ends every connection and joins the threads; safe to call twice.
    void stop();
    int port() const { return m_port; }
    // "127.0.0.1:<port>", as a client's proxy setting.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    void setRefuse(bool refuse) { m_refuse = refuse; }
    std::vector<ProxyRequest> requests();
    bool waitForRequests(size_t count, int timeoutMs);

private:
    void acceptLoop();
    void serve(int client);

    int m_listen = -1;
    int m_stopFd = -1;  // an eventfd, readable once stop has begun
    int m_port = 0;
    std::atomic<bool> m_refuse{false};
    std::thread m_acceptThread;

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::vector<ProxyRequest> m_requests;
    std::vector<std::thread> m_connections;
};

}  // namespace http_proxy_peer
