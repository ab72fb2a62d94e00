#pragma once

// The relay proxy's rate-control port as tests meet it: a loopback listener
// that accepts any number of connections and collects every proxy request
// that arrives on them (IDR requests, pause frames, speed detect). It never
// answers.
//
// Threads: one accept thread and one reader thread per connection; the
// getters may be called from any thread.

#include "tests/peers/relay_proxy/proxy_request.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace media {

class RateControlSink {
public:
    RateControlSink();
    ~RateControlSink();
    RateControlSink(const RateControlSink&) = delete;
    RateControlSink& operator=(const RateControlSink&) = delete;

    // Listens on 127.0.0.1:port (0 picks one); false when it cannot.
    bool start(int port = 0);
    int port() const { return m_port; }
    void stop();

    // Called on a reader thread for each request as it arrives, outside the
    // sink's lock (a server answering IDR requests hooks in here). Set it
    // before the client connects.
    void setOnRequest(std::function<void(const relay_proxy::ProxyRequest&)> onRequest);

    std::vector<relay_proxy::ProxyRequest> requests();
    // Waits until at least count requests arrived, or the deadline passed.
    bool waitForRequests(size_t count, int timeoutMs);
    int connectionCount();
    // True when a connection carried bytes that are not a proxy request.
    bool malformed();

private:
    void acceptLoop();
    void readLoop(int fd);

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::thread> m_readers;
    std::vector<int> m_fds;
    std::function<void(const relay_proxy::ProxyRequest&)> m_onRequest;
    std::vector<relay_proxy::ProxyRequest> m_requests;
    int m_connections = 0;
    bool m_malformed = false;
};

}  // namespace media
