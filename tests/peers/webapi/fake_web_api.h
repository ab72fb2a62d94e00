#pragma once

// The service web API on a loopback HttpPeer (a free port), as far as the
// player's start-up uses it:
//   - the server-time path "/configuration/api/v1/get/server/time", which
//     the real service answers with {"code":"0","time":"<ms since 1970>"};
//   - the region-support path "/gapi/game/province_support", answered with
//     {"code":0,"data":{"status":<n>}} (a non-zero status: the player's
//     region is served); by default status 1.
// The service-status path of the maintenance poller is scripted on http()
// with the replies of tests/peers/http/maintain_status.h.
//
// Each answer is scripted: a reply of the test's choice (any status and
// body, so wrong types, text that is no JSON and HTTP errors too), or a
// stall: each request is held, unanswered, until release() or stop(), so
// the client runs into its own time limit.
//
// The client-address path "/configuration/api/v1/get/client/ip" answers
// where the client is: {"code":0,"country","province","city","district",
// "oper","ip"} (clientAddressReply), scripted like the server time (any
// reply, errors, or a stall that holds each request until release()).
//
// The cloud configuration path "/configuration/api/v1/get" serves documents
// by their "key" parameter ("game-config-global", "game-config-<id>") in
// the service's envelope {"code":0,"msg":"","value":"<document>"}; a key
// without a document answers code 404, a failed key the code the test
// gives, and a stall holds the request as the server-time stall does.
//
// Threads: as HttpPeer; every method may be called from any thread.

#include "tests/peers/http/http_peer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webapi_peer {

constexpr const char* kServerTimePath = "/configuration/api/v1/get/server/time";
constexpr const char* kProvinceSupportPath = "/gapi/game/province_support";

// A region-support reply whose "code" and "status" are the given JSON
// values as written ("0", "\"2\"", "1.5", ...).
http_peer::Reply provinceSupportReply(const std::string& code, const std::string& status);

constexpr const char* kCloudConfigPath = "/configuration/api/v1/get";
constexpr const char* kClientAddressPath = "/configuration/api/v1/get/client/ip";

// The service's client-address answer with code 0 and these members.
http_peer::Reply clientAddressReply(const std::string& country, const std::string& province,
                                    const std::string& city, const std::string& district,
                                    const std::string& oper, const std::string& ip);

// One zone's network requirement in a game's document.
struct ZoneThreshold {
    std::string zone;  // "default" for the fallback entry
    int minBandwidthMbps;
    int maxLatencyMs;
};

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

    // The reply of the region-support path from now on (ends a stall).
    void setProvinceSupportReply(http_peer::Reply reply);
    // Holds every later region-support request until release().
    void stallProvinceSupport();
    // The document served under the key from now on.
    void setCloudConfig(const std::string& key, const std::string& document);
    // "game-config-<gameId>" with its per-zone thresholds.
    void setGameThresholds(const std::string& gameId, const std::vector<ZoneThreshold>& zones);
    // Requests for the key answer the service's error code from now on.
    void failCloudConfig(const std::string& key, int code);
    // Holds every later cloud configuration request until release().
    void stallCloudConfig();
    // The reply of the client-address path from now on (ends a stall).
    void setClientAddressReply(http_peer::Reply reply);
    // Holds every later client-address request until release().
    void stallClientAddress();
    size_t clientAddressRequests() { return m_http.requests(kClientAddressPath).size(); }

    // The "key" parameters asked for, in order.
    std::vector<std::string> cloudConfigKeys();

    size_t serverTimeRequests() { return m_http.requests(kServerTimePath).size(); }
    size_t provinceSupportRequests() { return m_http.requests(kProvinceSupportPath).size(); }
    http_peer::HttpPeer& http() { return m_http; }

private:
    struct Script {
        http_peer::Reply reply;
        bool stall = false;
    };
    http_peer::Reply answer(Script FakeWebApi::*script);
    void setReply(Script FakeWebApi::*script, http_peer::Reply reply);
    http_peer::Reply cloudConfig(const std::string& key);
    // Waits, with m_lock held by `lock`, for the next release().
    void holdUntilReleased(std::unique_lock<std::mutex>& lock);

    http_peer::HttpPeer m_http;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_released;
    Script m_serverTime;
    Script m_provinceSupport;
    Script m_clientAddress;
    bool m_configStall = false;
    std::map<std::string, std::string> m_documents;  // key -> document
    std::map<std::string, int> m_failures;           // key -> service code
    uint64_t m_releases = 0;                         // counts release() calls, so a held request sees its own
};

}  // namespace webapi_peer
