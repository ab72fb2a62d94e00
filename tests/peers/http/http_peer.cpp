/*
 * Runs an httplib server whose catch-all handlers turn each request into a plain record, pick a
 * reply for it and then store the record. Routes, scripted replies, the default reply and the
 * records share one mutex, and storing a record wakes waitForRequests(). Test code may install
 * replies before or after start(). stop() ends the listening thread and also runs from the
 * destructor.
 */
#include "tests/peers/http/http_peer.h"

#include "tests/support/httplib_server_start.h"

#include <httplib.h>

#include <chrono>
#include <strings.h>

namespace http_peer {
namespace {

Request recordOf(const httplib::Request& in) {
    Request out;
    out.method = in.method;
    out.target = in.target;
    size_t question = in.target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole target.
    std::string path = in.target.substr(0, question);
    if (question != std::string::npos) out.query = in.target.substr(question + 1);
    // Absolute form: keep only the path for matching.
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    out.path = path;
    out.body = in.body;
    for (const auto& header : in.headers) out.headers.emplace(header.first, header.second);
    for (const auto& param : in.params) out.params.emplace(param.first, param.second);
    for (const auto& file : in.files) {
        out.parts.push_back(
            FormPart{file.second.name, file.second.filename, file.second.content_type, file.second.content});
    }
    return out;
}

}  // namespace

std::string Request::header(const std::string& name) const {
    for (const auto& h : headers) {
        // HTTP header names are case-insensitive, while the map keeps the spelling that was sent.
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return std::string();
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool Request::hasParam(const std::string& name) const { return params.count(name) > 0; }

const FormPart* Request::part(const std::string& name) const {
    for (const FormPart& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// An empty identity converts to false, which selects the plain server in the other constructor.
HttpPeer::HttpPeer() : HttpPeer(test_support::TlsIdentity()) {}

HttpPeer::HttpPeer(const test_support::TlsIdentity& tls)
    : m_tls(static_cast<bool>(tls)),
      m_server(tls ? new httplib::SSLServer(tls.certificate.get(), tls.key.get()) : new httplib::Server) {
    m_default.status = 404;
    m_default.contentType = "text/plain";
    // Runs on a server worker thread. The record is stored after answer() returns, so a request
    // still held inside a route handler is not yet visible in requests() or counted by
    // waitForRequests().
    auto serve = [this](const httplib::Request& in, httplib::Response& res) {
        Request request = recordOf(in);
        Reply reply = answer(request);
        res.status = reply.status;
        for (const auto& h : reply.headers) res.set_header(h.first.c_str(), h.second);
        res.set_content(reply.body, reply.contentType.c_str());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        m_answered.notify_all();
    };
    m_server->Get(".*", serve);
    m_server->Post(".*", serve);
    m_server->Put(".*", serve);
    m_server->Delete(".*", serve);
}

HttpPeer::~HttpPeer() { stop(); }

bool HttpPeer::start(int port) {
    // A joinable thread means the peer is already running. is_valid() is how httplib reports a
    // server that could not be set up, such as a TLS one with unusable credentials.
    if (m_thread.joinable() || !m_server->is_valid()) return false;
    if (port == 0) {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0) return false;
    } else {
        if (!m_server->bind_to_port("127.0.0.1", port)) return false;
        m_port = port;
    }
    // Accepting starts as soon as the socket listens (bind_to_port already
    // called listen), so requests made from here on are queued, not refused.
    return test_support::startHttplibServer(*m_server, m_thread, std::chrono::seconds(30), &m_connections);
}

void HttpPeer::stop() {
    // After the join the thread is no longer joinable, so a second call, or the destructor after
    // an explicit stop, returns here.
    if (!m_thread.joinable()) return;
    m_server->stop();
    m_thread.join();
}

std::string HttpPeer::baseUrl() const {
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port);
}

void HttpPeer::script(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script[path].push_back(std::move(reply));
}

void HttpPeer::setReply(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A list of one is not consumed by answer(), so this reply repeats until script() appends
    // another or setReply() replaces it.
    m_script[path].assign(1, std::move(reply));
}

void HttpPeer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[method + " " + path] = std::move(handler);
}

void HttpPeer::setDefaultReply(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default = std::move(reply);
}

Reply HttpPeer::answer(const Request& request) {
    // The handler is copied under the lock and called after it is released. Replacing the route
    // meanwhile does not disturb the running call, and a handler that blocks does not stop other
    // requests or the test's own calls.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto route = m_routes.find(request.method + " " + request.path);
        if (route != m_routes.end()) {
            handler = route->second;
        } else {
            auto scripted = m_script.find(request.path);
            if (scripted == m_script.end() || scripted->second.empty()) return m_default;
            Reply reply = scripted->second.front();
            // The last reply stays in the list. With A and B scripted, the first request gets A
            // and removes it, and the second and later ones get B.
            if (scripted->second.size() > 1) scripted->second.erase(scripted->second.begin());
            return reply;
        }
    }
    return handler(request);  // outside the lock: a handler may take its time
}

std::vector<Request> HttpPeer::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<Request> HttpPeer::requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> matching;
    for (const Request& r : m_requests) {
        if (r.path == path) matching.push_back(r);
    }
    return matching;
}

// The caller must hold m_mutex. An empty path counts every record.
size_t HttpPeer::countLocked(const std::string& path) const {
    if (path.empty()) return m_requests.size();
    size_t n = 0;
    for (const Request& r : m_requests) n += r.path == path ? 1 : 0;
    return n;
}

bool HttpPeer::waitForRequests(size_t count, int timeoutMs, const std::string& path) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count covers records since the last clearRequests(), including those made before this
    // call. On timeout the condition is tested once more and its result returned.
    return m_answered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return countLocked(path) >= count; });
}

void HttpPeer::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

}  // namespace http_peer
