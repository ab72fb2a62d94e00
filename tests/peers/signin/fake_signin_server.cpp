/*
 * Runs a small HTTP server on the loopback interface that acts as a sign-in service for tests. One
 * thread accepts connections and gives each its own thread, which reads one request, records it,
 * has decide() choose an action and ends the connection. Scripted actions come before routes, and
 * the built-in routes turn a code into an exchange key, that into a session, and end the session
 * at logout. The maps, the request log and the connection list are shared under m_lock; m_changed
 * signals new requests, releases and stopping, while the eventfd m_wake interrupts threads blocked
 * in poll.
 */
#include "tests/peers/signin/fake_signin_server.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace signin_peer {

namespace {

// Applied only while the blank line ending the head has not arrived; it bounds how much a
// connection can make readRequest collect.
constexpr size_t kMaxHeadBytes = 16 * 1024;
// Compared with the declared Content-Length, so a large body is refused before it is read.
constexpr size_t kMaxBodyBytes = 64 * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a query part; a broken escape stays as sent.
std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes "A", while "%4" at the end or "%zz" is copied character by character. A
        // plus sign is kept as a plus, not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Repeated names are all kept. "a=1&&b&c=2=3" gives a with "1", b with an empty value and c with
// "2=3"; the empty field is dropped.
std::multimap<std::string, std::string> parseQuery(const std::string& query) {
    std::multimap<std::string, std::string> params;
    if (query.empty()) return params;
    size_t start = 0;
    // After the last field start becomes size + 1, which ends the loop. A trailing '&' leaves
    // start equal to size, where substr is still valid and yields an empty field.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string field = query.substr(start, end - start);
        if (!field.empty()) {
            // The split comes before decoding, so an encoded '=' or '&' stays part of its name or
            // value.
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                params.emplace(decode(field), "");
            else
                params.emplace(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
        }
        start = end + 1;
    }
    return params;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so bytes are passed as unsigned
    // char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone leaves here; past this point the search for the last character is
    // certain to find one.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The cross-origin headers go out only when an origin is set. Browsers do not accept "*" together
// with credentials, so the origin has to be spelled out. "Connection: close" matches serve(),
// which handles one request per connection.
void sendReply(int fd, const Action& action, const std::string& allowedOrigin) {
    std::string head = "HTTP/1.1 " + std::to_string(action.status) + " " + reason(action.status) + "\r\n";
    if (!allowedOrigin.empty())
        head += "Access-Control-Allow-Origin: " + allowedOrigin +
                "\r\nAccess-Control-Allow-Credentials: true\r\n";
    head += "Content-Type: " + action.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(action.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(fd, head + action.body);
}

// Returns JSON text that oauth() and session() splice into their replies; dump() does the
// escaping, so a nickname with quotes stays valid.
std::string userInfo(const User& user) {
    return nlohmann::json{{"userid", user.userId},
                          {"gender", user.gender},
                          {"figureurl", user.headUrl},
                          {"nick", user.nickname}}
        .dump();
}

}  // namespace

// A missing parameter and an empty one both come back as empty text; hasParam tells them apart.
std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool Request::hasParam(const std::string& name) const { return params.count(name) != 0; }

// The name must be given in lower case, because readRequest stores header names that way.
std::string Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

Action Action::answer(int status, std::string body, std::string contentType) {
    Action action;
    action.kind = kAnswer;
    action.status = status;
    action.body = std::move(body);
    action.contentType = std::move(contentType);
    return action;
}

Action Action::serverCode(int code, const std::string& message) {
    return json(nlohmann::json{{"code", code}, {"message", message}}.dump());
}

FakeSignInServer::FakeSignInServer() {
    // These go through the public route(), so a test can replace a built-in handler by registering
    // the same method and path.
    route("GET", kOauthPath, [this](const Request& request) { return oauth(request); });
    route("POST", kSessionPath, [this](const Request& request) { return session(request); });
    route("POST", kLogoutPath, [this](const Request& request) { return logout(request); });
    route("GET", kPrecodePath, [this](const Request& request) { return precode(request); });
}

FakeSignInServer::~FakeSignInServer() { stop(); }

bool FakeSignInServer::start() {
    if (m_listen >= 0) return true;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This descriptor is polled by the accept thread and by connections still reading. Nobody
    // reads it, so once written it stays readable and wakes them all.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listen < 0 || m_wake < 0) return false;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // The port stays 0 from the zero initialisation, which makes the kernel pick a free one;
    // getsockname then reports which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listen, 64) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void FakeSignInServer::stop() {
    {
        // The flag is set under the lock that stalled threads test it with, so none misses the
        // wake-up. A second call returns here, which lets the destructor follow an explicit
        // stop().
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping) return;
        m_stopping = true;
        // shutdown unblocks a thread inside recv or send yet keeps the descriptor number reserved;
        // closing now could hand that number to another socket while the thread still uses it.
        for (Connection& connection : m_connections) ::shutdown(connection.fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    if (m_wake >= 0) {
        const uint64_t one = 1;
        if (::write(m_wake, &one, sizeof(one)) != sizeof(one)) {
            // The descriptor is ours and non-blocking; a full counter still wakes.
        }
    }
    // The accept thread goes first, as it is the one that adds connections. The list can then be
    // walked without m_lock, which must stay free because serve() takes it to finish.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    for (Connection& connection : m_connections) {
        if (connection.thread.joinable()) connection.thread.join();
        ::close(connection.fd);
    }
    m_connections.clear();
    // Closed last, when no thread is left that could poll these descriptors.
    if (m_listen >= 0) ::close(m_listen);
    if (m_wake >= 0) ::close(m_wake);
    m_listen = -1;
    m_wake = -1;
}

// Usable only after start() has filled in the port.
std::string FakeSignInServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakeSignInServer::addCode(const std::string& code, const User& user) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_codes[code] = user;
}

// Scripts are keyed by path alone, whatever the method. Each request takes one action from the
// front; when the queue is empty the routes answer again.
void FakeSignInServer::script(const std::string& path, Action action) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_script[path].push_back(std::move(action));
}

void FakeSignInServer::release() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A counter rather than a flag: each stalled request compares it with the value it saw, so
        // nothing has to be reset afterwards.
        ++m_releases;
    }
    m_changed.notify_all();
}

void FakeSignInServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The key is method and path joined by a space, such as "GET /x"; registering it again
    // replaces the handler.
    m_routes[method + " " + path] = std::move(handler);
}

// True from the session() exchange until logout(); an exchange key handed out by oauth() does not
// count.
bool FakeSignInServer::sessionLive(const std::string& sessionKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sessions.count(sessionKey) != 0;
}

std::vector<Request> FakeSignInServer::requests() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

std::vector<Request> FakeSignInServer::requests(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Request> out;
    for (const Request& request : m_requests)
        if (request.path == path) out.push_back(request);
    return out;
}

bool FakeSignInServer::waitForRequests(size_t count, const std::string& path, int limitMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Requests already recorded count, so this can return at once; an empty path counts all of
    // them. serve() records before it answers, so true does not mean the reply has been sent. A
    // timeout gives false.
    return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
        size_t n = 0;
        for (const Request& request : m_requests)
            if (path.empty() || request.path == path) ++n;
        return n >= count;
    });
}

void FakeSignInServer::reapDone() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->done) {
            // serve() sets done as its last step under m_lock, so this thread needs the lock no
            // more and joining it here cannot deadlock.
            it->thread.join();
            ::close(it->fd);
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void FakeSignInServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake descriptor is tested first, so stopping wins over a connection that arrives at
        // the same moment.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Finished connections are cleared before the limit is tested, so that they take up no
        // place. reapDone() locks m_lock itself and must be called before the lock below.
        reapDone();
        std::lock_guard<std::mutex> lock(m_lock);
        // Once stop() has gone through the list, a connection added to it would miss its shutdown.
        // Over the limit, the client is closed without a reply.
        if (m_stopping || m_connections.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        m_connections.emplace_back();
        // The thread keeps this pointer for its whole life, so the container must not move its
        // elements when others are added or erased.
        Connection* connection = &m_connections.back();
        connection->fd = fd;
        connection->thread = std::thread([this, connection] { serve(connection); });
    }
}

// Gathers bytes until one whole request is there. A false return with status set asks serve() to
// send that error; with status still 0 the connection ended or the server is stopping, and nothing
// is sent.
bool FakeSignInServer::readRequest(int fd, Request& request, int& status) {
    std::string data;
    size_t headEnd = std::string::npos;
    size_t bodyLength = 0;
    char buffer[4096];
    for (;;) {
        // The head is parsed once, when its blank line shows up; later rounds only wait for the
        // rest of the body.
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos && data.size() > kMaxHeadBytes) {
                status = 413;
                return false;
            }
            if (headEnd != std::string::npos) {
                const std::string head = data.substr(0, headEnd);
                size_t lineEnd = head.find("\r\n");
                const std::string line = head.substr(0, lineEnd);
                const size_t sp1 = line.find(' ');
                // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
                // characters from position 4. A line with fewer than two spaces is answered with
                // 400.
                const size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
                if (sp1 == std::string::npos || sp2 == std::string::npos) {
                    status = 400;
                    return false;
                }
                request.method = line.substr(0, sp1);
                const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
                const size_t question = target.find('?');
                // Without a '?' the position is npos and substr takes the whole target. The path
                // is kept as sent; only query parameters are percent-decoded.
                request.path = target.substr(0, question);
                request.query = question == std::string::npos ? "" : target.substr(question + 1);
                request.params = parseQuery(request.query);
                // The head was cut before its final line break, so the last header line has no
                // terminator and the search for it returns npos, which ends the loop.
                while (lineEnd != std::string::npos) {
                    const size_t start = lineEnd + 2;
                    lineEnd = head.find("\r\n", start);
                    const std::string header = head.substr(
                        start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                    const size_t colon = header.find(':');
                    if (colon == std::string::npos) continue;
                    // A header that occurs twice keeps its last value.
                    request.headers[lower(trim(header.substr(0, colon)))] = trim(header.substr(colon + 1));
                }
                const std::string length = request.header("content-length");
                if (!length.empty()) {
                    char* end = nullptr;
                    const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
                    // Text that is not entirely a number, such as "12abc", is refused in the same
                    // way as a length over the limit.
                    if (end == length.c_str() || *end != '\0' || n > kMaxBodyBytes) {
                        status = 413;
                        return false;
                    }
                    bodyLength = static_cast<size_t>(n);
                }
            }
        }
        // The 4 is the blank-line marker: with the head ending at 100 and a body of 20, 124 bytes
        // are needed. Without a Content-Length the body is empty, and bytes beyond the request are
        // ignored.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) {
            request.body = data.substr(headEnd + 4, bodyLength);
            return true;
        }
        // Waiting on both descriptors lets stop() end a connection whose client has sent only part
        // of a request.
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

void FakeSignInServer::serve(Connection* connection) {
    Request request;
    int status = 0;
    if (readRequest(connection->fd, request, status)) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Recorded before the action is chosen, so waitForRequests() also sees requests that
            // will be stalled or dropped.
            m_requests.push_back(request);
        }
        m_changed.notify_all();
        const Action action = decide(request);
        if (action.kind == Action::kAnswer) {
            sendReply(connection->fd, action, allowedOrigin());
        } else if (action.kind == Action::kStall) {
            std::unique_lock<std::mutex> lock(m_lock);
            const uint64_t seen = m_releases;
            // m_changed also fires for each new request; the predicate sends the thread back to
            // sleep unless the server is stopping or the release counter has moved.
            m_changed.wait(lock, [&] { return m_stopping || m_releases != seen; });
        }
    } else if (status != 0) {
        sendReply(connection->fd, Action::answer(status, "", "text/plain"), allowedOrigin());
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    // The descriptor is left open here, since stop() may still call shutdown on it; whoever joins
    // this thread closes it.
    std::lock_guard<std::mutex> lock(m_lock);
    connection->done = true;
}

Action FakeSignInServer::decide(const Request& request) {
    // The handler is copied out and called after the lock is released, because the built-in ones
    // lock the non-recursive m_lock themselves.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto scripted = m_script.find(request.path);
        if (scripted != m_script.end() && !scripted->second.empty()) {
            Action action = std::move(scripted->second.front());
            scripted->second.pop_front();
            return action;
        }
        // Method and path must both match, so a known path with another method gets the 404 below.
        auto route = m_routes.find(request.method + " " + request.path);
        if (route != m_routes.end()) handler = route->second;
    }
    if (!handler) return Action::answer(404, "", "text/plain");
    return handler(request);
}

Action FakeSignInServer::oauth(const Request& request) {
    // Branches off before locking, as zkOauth() takes m_lock itself.
    if (request.param("login_mode") == "2") return zkOauth(request);
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_codes.find(request.param("code"));
    if (it == m_codes.end()) return Action::serverCode(kUnknownCode, "unknown code");
    // Copied because erasing the entry would leave a reference dangling. The erase makes a code
    // good for one use; a second try gets kUnknownCode.
    const User user = it->second;
    m_codes.erase(it);
    // One counter numbers every kind of issued value. From 0, a first sign-in yields exchange-1,
    // session-2 and launch-3, so numbers within one kind may have gaps.
    const std::string exchange = "exchange-" + std::to_string(++m_issued);
    m_exchanges[exchange] = user;
    return Action::json("{\"code\":0,\"message\":\"ok\",\"session_key\":" + nlohmann::json(exchange).dump() +
                        ",\"session_info\":" + userInfo(user) + "}");
}

Action FakeSignInServer::session(const Request& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // The type is checked before get(), which would throw on anything but a string; unparsable
    // text arrives as a discarded value and fails the first test.
    if (!body.is_object() || !body.contains("session_key") || !body["session_key"].is_string())
        return Action::serverCode(kBadRequest, "bad request");
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_exchanges.find(body["session_key"].get<std::string>());
    if (it == m_exchanges.end()) return Action::serverCode(kUnknownSession, "unknown session");
    const User user = it->second;
    m_exchanges.erase(it);
    // A key given with the user is used as it stands; signing in with it again overwrites the
    // entry in m_sessions.
    const std::string key =
        user.sessionKey.empty() ? "session-" + std::to_string(++m_issued) : user.sessionKey;
    m_sessions[key] = user;
    // A token preset by a test or left from an earlier session with the same key is kept; only an
    // empty one is generated. The reply does not carry it, so tests fetch it through
    // launchToken().
    std::string& token = m_launchTokens[key];
    if (token.empty()) token = "launch-" + std::to_string(++m_issued);
    return Action::json("{\"code\":0,\"message\":\"ok\",\"session_key\":" + nlohmann::json(key).dump() +
                        ",\"session_info\":" + userInfo(user) + "}");
}

std::string FakeSignInServer::launchToken(const std::string& sessionKey) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Tokens outlive logout() in their map, so the live session is tested first; signing in again
    // with the same key brings the same token back.
    if (m_sessions.count(sessionKey) == 0) return std::string();
    return m_launchTokens[sessionKey];
}

void FakeSignInServer::presetLaunchToken(const std::string& sessionKey, const std::string& launchToken) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_launchTokens[sessionKey] = launchToken;
}

Action FakeSignInServer::logout(const Request& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("session_key") || !body["session_key"].is_string())
        return Action::serverCode(kBadRequest, "bad request");
    std::lock_guard<std::mutex> lock(m_lock);
    // erase returns how many entries it removed, so a second logout with the same key is answered
    // with kUnknownSession.
    if (m_sessions.erase(body["session_key"].get<std::string>()) == 0)
        return Action::serverCode(kUnknownSession, "unknown session");
    return Action::serverCode(0, "ok");
}

void FakeSignInServer::addZkTicket(const std::string& ctk, const std::string& openId, const ZkUser& user) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_zkTickets[ctk] = {openId, user};
}

std::string FakeSignInServer::lastPrecode() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastPrecode;
}

Action FakeSignInServer::precode(const Request& request) {
    if (request.param("sn").empty()) return Action::serverCode(kBadRequest, "no serial number");
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the newest value is remembered, so lastPrecode() reflects the latest successful
    // request.
    m_lastPrecode = "precode-" + std::to_string(++m_issued);
    return Action::json("{\"code\":0,\"message\":\"ok\",\"precode\":" + nlohmann::json(m_lastPrecode).dump() +
                        ",\"time_consuming\":1}");
}

void FakeSignInServer::allowOrigin(const std::string& origin) {
    // Setting an empty origin turns the cross-origin headers off again for later replies.
    std::lock_guard<std::mutex> lock(m_lock);
    m_allowedOrigin = origin;
}

std::string FakeSignInServer::allowedOrigin() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_allowedOrigin;
}

Action FakeSignInServer::zkOauth(const Request& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_zkTickets.find(request.param("code"));
    // The ticket has to match the openid it was stored with. A mismatch leaves it in place, so a
    // correct request can still use it, once.
    if (it == m_zkTickets.end() || it->second.first != request.param("openid"))
        return Action::serverCode(kUnknownCode, "unknown ticket");
    const ZkUser user = it->second.second;
    m_zkTickets.erase(it);
    // The keys come straight from the stored user. Nothing is added to m_sessions, so
    // sessionLive() and logout() do not learn of this sign-in.
    nlohmann::json reply = {{"code", 0},
                            {"message", "ok"},
                            {"session_key", user.sessionKey},
                            {"morva_token", user.morvaToken},
                            {"session_info", {{"userid", user.userId}}}};
    return Action::json(reply.dump());
}

}  // namespace signin_peer
