#pragma once

// A loopback stand-in for the crash-report service. It decodes every
// "Key=..&Data=.." body (URL decoding, Base64, RC4 with its own key),
// records the fields in the order they came, and answers from a script:
// a status and a body per command number, or no answer at all until
// released. Its decoding is written apart from the tool's, so a fault on
// one side does not hide in the other.
//
// Made with a TLS identity (tests/support/tls_test_support.h) it serves
// https, as the real service does; a tool that refuses its certificate
// leaves no request, only an accepted connection.
//
// Threads: requests are answered on the server's threads; every method may
// be called from any thread.

#include "tests/support/tls_test_support.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace crash_server {

struct Request {
    std::string path;
    std::string rawBody;
    std::string key;
    bool decoded = false;  // a body of the expected form
    std::vector<std::pair<std::string, std::string>> fields;

    bool has(const std::string& name) const;
    // The value as sent, "" when absent.
    std::string field(const std::string& name) const;
    // An "encoded" value decoded (URL, then Base64).
    std::string decodedField(const std::string& name) const;
    std::vector<std::string> names() const;
};

// The service's helpers, on their own code.
std::string urlDecode(const std::string& text);
std::string urlEncode(const std::string& bytes);
std::string base64Decode(const std::string& text);
std::string base64Encode(const std::string& bytes);
std::string rc4(const std::string& bytes, const std::string& key);
// The entries of a ZIP archive by name, read with minizip; empty on a bad archive.
std::map<std::string, std::string> zipEntries(const std::string& archive);

// The tool's built-in RC4 key.
extern const char kDefaultRc4Key[];

class CrashServer {
public:
    explicit CrashServer(std::string rc4Key = kDefaultRc4Key);
    // Serves https with `tls`.
    explicit CrashServer(const test_support::TlsIdentity& tls, std::string rc4Key = kDefaultRc4Key);
    ~CrashServer();
    CrashServer(const CrashServer&) = delete;
    CrashServer& operator=(const CrashServer&) = delete;

    int port() const { return m_port; }
    // "http://127.0.0.1:<port><path>", or "https://..." when serving TLS.
    std::string url(const std::string& path) const;
    // Connections accepted so far, whether or not a request came on them.
    size_t connections() const { return m_connections.load(); }

    // The answer to command `cmd` ("3", "4", "5"); 200 with an empty body
    // until set.
    void setReply(const std::string& cmd, int status, const std::string& body);
    // "key=<key>&data=enc(<text>)", the pairs in that order unless `dataFirst`.
    std::string cmd3Reply(const std::string& text, int key = 1, bool dataFirst = false) const;
    // Requests are held without an answer until releaseHeld() or the end.
    void holdReplies(bool hold);
    // The same for the requests of command `cmd` only.
    void holdRepliesTo(const std::string& cmd, bool hold);
    void releaseHeld();

    std::vector<Request> requests() const;
    // Waits until `count` requests were recorded; false at the limit.
    bool waitForRequests(size_t count, int timeoutMs) const;
    // Requests of command `cmd`.
    std::vector<Request> requestsOf(const std::string& cmd) const;

private:
    std::string m_key;
    const bool m_tls;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<size_t> m_connections{0};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Request> m_requests;
    std::map<std::string, std::pair<int, std::string>> m_replies;
    bool m_hold = false;
    std::set<std::string> m_heldCommands;
    bool m_ending = false;
};

}  // namespace crash_server
