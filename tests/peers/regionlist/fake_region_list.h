#pragma once

// The service's region-list endpoint, GET
// "/schedule/api/v1/proxy/for/zone?gameid=<id>&client_version=<v>", on a
// loopback HttpPeer (a free port). The service answers
//
//     {"code":0,"msg":"ok","zones":[{"name":"...","zoneId":"...","proxy":"host:port"}]}
//
// Each request takes the next answer of the script; the last one repeats
// once the others are used up. An answer is a reply of the test's choice
// (zones, a service error code, an empty or malformed body, an HTTP status)
// or a stall: the request is held, unanswered, until release() or stop(),
// so the client meets its own time limit or cancels.
//
// Every request is counted when it arrives (a held one too) and its raw,
// still-encoded query is kept, so a test sees what the client sent.
//
// Threads: the server answers on its worker threads; every method may be
// called from any thread.

#include "tests/peers/http/http_peer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace regionlist_peer {

constexpr const char* kZonePath = "/schedule/api/v1/proxy/for/zone";

struct Zone {
    std::string name;
    std::string zoneId;
    std::string proxy;
};

struct Answer {
    http_peer::Reply reply;
    bool stall = false;

    // A success answer with these zones.
    static Answer zones(const std::vector<Zone>& zones);
    // `code` and `zones` written as raw JSON ("5", "\"x\"", "[]", ...).
    static Answer raw(const std::string& code, const std::string& zonesJson);
    // A body of the test's choice with status 200 ("" for an empty answer).
    static Answer body(const std::string& text);
    // An HTTP status with an empty body.
    static Answer status(int httpStatus);
    static Answer stalled();
};

// A JSON string literal of the text.
std::string quoted(const std::string& text);

class FakeRegionList {
public:
    FakeRegionList();
    ~FakeRegionList();
    FakeRegionList(const FakeRegionList&) = delete;
    FakeRegionList& operator=(const FakeRegionList&) = delete;

    bool start();
    // Releases held requests, then stops the server.
    void stop();
    std::string baseUrl() const { return m_http.baseUrl(); }

    // The answers from the next request on (ends nothing that is held).
    void script(std::vector<Answer> answers);
    // Lets every held request go (it is answered with 503, to a client that
    // has usually given up); later stalls in the script hold again.
    void release();

    // Requests that arrived, held ones included.
    size_t hits();
    // Raw queries of the requests, in arrival order.
    std::vector<std::string> queries();
    // Arrival times of the requests (steady clock), in arrival order.
    std::vector<std::chrono::steady_clock::time_point> arrivals();
    // Waits up to timeoutMs until `count` requests have arrived.
    bool waitForHits(size_t count, int timeoutMs);
    // Waits up to timeoutMs until a request is being held.
    bool waitForStalled(int timeoutMs);

private:
    http_peer::Reply answer(const http_peer::Request& request);

    http_peer::HttpPeer m_http;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::vector<Answer> m_script;
    size_t m_next = 0;
    std::vector<std::string> m_queries;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    size_t m_held = 0;
    uint64_t m_releases = 0;  // counts release() calls, so a held request sees its own
    bool m_stopping = false;
};

}  // namespace regionlist_peer
