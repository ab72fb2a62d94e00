#pragma once

// The service web API on a loopback HttpPeer (a free port), as far as the
// player's start-up uses it: the server-time path
// "/configuration/api/v1/get/server/time", which the real service answers
// with {"code":"0","time":"<ms since 1970>"}.
//
// The answer is scripted: a reply of the test's choice (any status and
// body), or a stall: each request is held, unanswered, until release() or
// stop(), so the client runs into its own time limit.
//
// Threads: as HttpPeer; every method may be called from any thread.

#include "tests/peers/http/http_peer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace webapi_peer {

constexpr const char* kServerTimePath = "/configuration/api/v1/get/server/time";

class FakeWebApi {
public:
    FakeWebApi();
    ~FakeWebApi();
    FakeWebApi(const FakeWebApi&) = delete;
    FakeWebApi& operator=(const FakeWebApi&) = delete;

    bool start();
    // Releases held requests, then stops the server.
    void stop();
    std::string baseUrl() const { return m_http.baseUrl(); }

    // The reply of the server-time path from now on (ends a stall).
    void setServerTimeReply(http_peer::Reply reply);
    // The service's usual answer for a time in ms.
    void setServerTime(int64_t ms);
    // Holds every later server-time request until release().
    void stallServerTime();
    void release();

    size_t serverTimeRequests() { return m_http.requests(kServerTimePath).size(); }
    http_peer::HttpPeer& http() { return m_http; }

private:
    http_peer::Reply answer();

    http_peer::HttpPeer m_http;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_released;
    http_peer::Reply m_reply;
    bool m_stall = false;
    uint64_t m_releases = 0;  // counts release() calls, so a held request sees its own
};

}  // namespace webapi_peer
