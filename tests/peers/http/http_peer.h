#pragma once

// An HTTP server on the loopback interface for tests of the client core's
// web calls: it records every request and answers from a script.
//
// For each request the peer looks, in this order, for
//   1. a route (a handler the test installed for the method and path),
//   2. scripted replies for the path: they are given in order, and the last
//      one is repeated once the others are used up,
//   3. the default reply (404 with an empty body unless set).
// The path is matched without the query. Requests in absolute form (as a
// client sends them to a proxy) are recorded with their full URL as target,
// and matched by their path as well.
//
// Made with a TLS identity (tests/support/tls_test_support.h), the peer
// serves https with that certificate; a client that refuses it leaves no
// request, only an accepted connection.
//
// Threads: the server answers on its own worker threads; every method may
// be called from any thread. Handlers run on a worker thread, several at once
// when requests overlap.

#include "tests/support/tls_test_support.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace http_peer {

struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct Request {
    std::string method;  // "GET", "POST", ...
    std::string target;  // as sent: path and raw (still encoded) query, or the full URL
    std::string path;    // without the query
    std::string query;   // raw query, without "?"
    std::string body;    // raw body (also for multipart)
    std::multimap<std::string, std::string> headers;  // names as sent
    std::multimap<std::string, std::string> params;   // decoded query fields
    std::vector<FormPart> parts;                      // fields of a multipart body

    // The first header of that name (any case), "" when absent.
    std::string header(const std::string& name) const;
    // The first decoded query field of that name, "" when absent.
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
    // The multipart field of that name, null when absent.
    const FormPart* part(const std::string& name) const;
};

struct Reply {
    Reply() = default;
    Reply(int status, std::string body, std::string contentType = "application/json")
        : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
};

using Handler = std::function<Reply(const Request&)>;

class HttpPeer {
public:
    HttpPeer();
    // Serves https with `tls`.
    explicit HttpPeer(const test_support::TlsIdentity& tls);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // Listens on 127.0.0.1:port (0 = a free port); false on failure.
    bool start(int port = 0);
    // Stops listening, waits for the workers; safe to call twice.
    void stop();
    int port() const { return m_port; }
    // "http://127.0.0.1:<port>", or "https://..." when serving TLS.
    std::string baseUrl() const;
    // Connections accepted so far, whether or not a request came on them.
    size_t connections() const { return m_connections.load(); }

    // Scripted replies for a path (see above).
    void script(const std::string& path, Reply reply);
    // Replaces the path's scripted replies by this one, given from now on.
    void setReply(const std::string& path, Reply reply);
    // A handler for method and path; replaces an earlier one.
    void route(const std::string& method, const std::string& path, Handler handler);
    void setDefaultReply(Reply reply);

    // Every request so far, in arrival order; or those of one path.
    std::vector<Request> requests();
    std::vector<Request> requests(const std::string& path);
    // Waits up to timeoutMs until at least count requests (of path, when
    // given) have been recorded. A request is recorded once its reply is
    // made; the reply may still be on its way to the client.
    bool waitForRequests(size_t count, int timeoutMs, const std::string& path = std::string());
    // Forgets the recorded requests (the script and routes stay).
    void clearRequests();

private:
    Reply answer(const Request& request);
    size_t countLocked(const std::string& path) const;

    const bool m_tls;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<size_t> m_connections{0};

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_answered;
    std::vector<Request> m_requests;
    std::map<std::string, std::vector<Reply>> m_script;
    std::map<std::string, Handler> m_routes;  // key: method + " " + path
    Reply m_default;
};

}  // namespace http_peer
