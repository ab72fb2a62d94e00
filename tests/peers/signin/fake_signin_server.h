#pragma once

// The service's sign-in endpoints on a loopback HTTP server (127.0.0.1, a
// free port), as the sign-in library's accounts use them.
//
// By default it behaves as the service does:
//   - GET  "/capi/login/v1/oauth" takes a one-time code (query "code") that
//     the test gave with addCode, once, and answers {"code":0,"message":..,
//     "session_key":<exchange key>,"session_info":{..}}; an unknown or used
//     code gets code kUnknownCode;
//   - POST "/capi/login/v1/session" takes that exchange key (body member
//     "session_key"), once, and answers with the user's session key and data
//     in "session_info" ("userid", "gender", "figureurl", "nick"), and
//     issues a launch token with that session (launchToken(), which the
//     launcher side takes from the service); an
//     unknown key gets kUnknownSession, a body that is no JSON kBadRequest;
//   - POST "/capi/login/v1/logout" ends the session of "session_key".
// and, for the ZK account:
//   - GET "/capi/login/v1/precode" answers {"code":0,"message":..,
//     "precode":"precode-<n>","time_consuming":..}, a new precode each time;
//   - GET "/capi/login/v1/oauth" with login_mode=2 takes a ticket (query
//     "code") and open id that the test gave with addZkTicket, once, and
//     answers {"code":0,"message":..,"session_key":..,"morva_token":..,
//     "session_info":{"userid":..}}; an unknown or used ticket, or another
//     open id, gets code kUnknownCode.
// A path without a handler answers 404.
//
// Each path can be scripted: the actions given with script() are used one
// per request, in order, before the default behaviour returns. An action is
// an answer (any status and body: server codes, missing fields, text that
// is no JSON, HTTP errors), a close (the connection ends unanswered), or a
// stall (the request is held unanswered until release() or stop(), then the
// connection ends).
//
// Every request is recorded when its head and body have arrived, before it
// is answered, so a test can wait for a stalled one. Later features add
// paths with route(); its handlers run after the script.
//
// Bounds: at most kMaxConnections at once (others are closed at once),
// request heads up to 16 KiB and bodies up to 64 KiB (larger requests are
// answered 413).
//
// Threads: one accept thread and one thread per connection; every method may
// be called from any thread. Handlers run on connection threads.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace signin_peer {

constexpr const char* kOauthPath = "/capi/login/v1/oauth";
constexpr const char* kSessionPath = "/capi/login/v1/session";
constexpr const char* kLogoutPath = "/capi/login/v1/logout";
constexpr const char* kPrecodePath = "/capi/login/v1/precode";

// Service codes of the default behaviour.
constexpr int kUnknownCode = 1001;
constexpr int kUnknownSession = 1002;
constexpr int kBadRequest = 1003;

constexpr size_t kMaxConnections = 16;

struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, as sent
    std::string body;
    std::map<std::string, std::string> headers;      // names in lower case
    std::multimap<std::string, std::string> params;  // decoded query fields

    // The first decoded query field of that name, "" when absent.
    std::string param(const std::string& name) const;
    bool hasParam(const std::string& name) const;
    std::string header(const std::string& lowerName) const;
};

struct Action {
    enum Kind { kAnswer, kClose, kStall };
    Kind kind = kAnswer;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";

    static Action answer(int status, std::string body, std::string contentType = "application/json");
    // 200 with a JSON text as written.
    static Action json(std::string body) { return answer(200, std::move(body)); }
    // 200 with {"code":<code>,"message":<message>}.
    static Action serverCode(int code, const std::string& message = "refused");
    static Action close() { return Action{kClose, 0, {}, {}}; }
    static Action stall() { return Action{kStall, 0, {}, {}}; }
};

// The account a one-time code signs in.
struct User {
    std::string userId;
    std::string gender;
    std::string headUrl;   // sent as "figureurl"
    std::string nickname;  // sent as "nick"
    // The session key the service issues; empty: one made by the server.
    std::string sessionKey;
};

// The account a ZK ticket signs in.
struct ZkUser {
    std::string userId;
    std::string sessionKey;
    std::string morvaToken;  // the launch token
};

class FakeSignInServer {
public:
    using Handler = std::function<Action(const Request&)>;

    FakeSignInServer();
    ~FakeSignInServer();
    FakeSignInServer(const FakeSignInServer&) = delete;
    FakeSignInServer& operator=(const FakeSignInServer&) = delete;

    bool start();
    // Releases stalls, closes every connection and joins the threads; safe
    // to call twice.
    void stop();
    int port() const { return m_port; }
    std::string baseUrl() const;

    // A one-time code for the user; a second sign-in with it is refused.
    void addCode(const std::string& code, const User& user);
    // A ticket of the ZK SDK for the open id; usable once.
    void addZkTicket(const std::string& ctk, const std::string& openId, const ZkUser& user);
    // The precode the last precode request was given; "" before any.
    std::string lastPrecode();
    // Queues actions for the path (see above).
    void script(const std::string& path, Action action);
    // Answers carry "Access-Control-Allow-Origin: <origin>" (with
    // credentials allowed), so a web page of that origin may read them.
    void allowOrigin(const std::string& origin);
    // Ends every stall held now.
    void release();
    // The default behaviour of a method and path; replaces an earlier one.
    void route(const std::string& method, const std::string& path, Handler handler);

    // Whether a session key issued by the session step is still signed in.
    bool sessionLive(const std::string& sessionKey);
    // The launch token issued with that session key; "" for a key the
    // session step never issued.
    std::string launchToken(const std::string& sessionKey);
    // The launch token to issue when the session step issues this session
    // key (a user's preset one); without it the server makes one.
    void presetLaunchToken(const std::string& sessionKey, const std::string& launchToken);

    std::vector<Request> requests();
    std::vector<Request> requests(const std::string& path);
    // Waits until at least count requests (of path, when given) have been
    // recorded; false after limitMs.
    bool waitForRequests(size_t count, const std::string& path = std::string(), int limitMs = 30000);

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;  // guarded by m_lock
    };

    void acceptLoop();
    void serve(Connection* connection);
    // Reads one request; false when the peer closed, a bound was passed
    // (status set to 413 or 400) or the server stops.
    bool readRequest(int fd, Request& request, int& status);
    Action decide(const Request& request);
    void reapDone();

    Action oauth(const Request& request);
    Action session(const Request& request);
    Action logout(const Request& request);
    Action precode(const Request& request);
    Action zkOauth(const Request& request);
    std::string allowedOrigin();

    int m_listen = -1;
    int m_wake = -1;  // eventfd: readable once stop() began
    int m_port = 0;
    std::thread m_acceptThread;

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    bool m_stopping = false;
    uint64_t m_releases = 0;  // counts release() calls, so a stall waits for the next one
    std::list<Connection> m_connections;
    std::vector<Request> m_requests;
    std::map<std::string, std::list<Action>> m_script;
    std::map<std::string, Handler> m_routes;            // key: method + " " + path
    std::map<std::string, User> m_codes;                // one-time code -> user
    std::map<std::string, User> m_exchanges;            // exchange key of the code step -> user
    std::map<std::string, User> m_sessions;             // issued session key -> user
    std::map<std::string, std::string> m_launchTokens;  // session key -> launch token, issued or preset
    uint64_t m_issued = 0;
    std::map<std::string, std::pair<std::string, ZkUser>> m_zkTickets;  // ticket -> open id, user
    std::string m_lastPrecode;
    std::string m_allowedOrigin;
};

}  // namespace signin_peer
