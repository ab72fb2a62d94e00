#pragma once

// The scheduling service on a loopback HttpPeer (a free port), as the
// player's schedule client meets it: the instance-id, schedule and
// queue-exit paths, POSTs with JSON bodies.
//
// Every request is checked and recorded (received()): the body must be a
// JSON object whose members are all strings except `queueable` (a number);
// a schedule request's `signature` must be md5(session_key, morva_token,
// device_id, timestamp) and a queue exit's md5(session_key, device_id,
// timestamp), over the body's own members; a schedule request's
// "morva-client-header" must Base64-decode and AES-128-CFB128-decrypt (the
// shared key, a vector of 16 bytes 0x5A) to a JSON object of exactly the
// texts "morva-feature-version" "2" and "morva-pay-channel". A failed check
// is written into the record's `faults`; the answer is the scripted one all
// the same, so a test sees both.
//
// Answers:
//   - instance id: {"code":0,"message":"ok","instance_id":"inst-<n>"}, n
//     counting from 1, unless a reply is set;
//   - schedule: a script of replies given in order, the last one repeated
//     (queueThenAllocate: N queue rounds, then an allocation);
//   - queue exit: {"code":0,"message":"ok"} unless a reply is set.
// A stalled path holds each request, unanswered, until release() or stop().
// Once requireCredentials() named the session the service issued, a
// schedule request of another session key or launch token is refused with
// kSessionRefused, and one whose signature does not check with
// kSignatureRefused, as the service refuses them (the script is not used).
//
// Written from the service's description, independent of the client's code.
//
// Threads: as HttpPeer; every method may be called from any thread.

#include "tests/peers/http/http_peer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace schedule_peer {

constexpr const char* kInstanceIdPath = "/capi/schedule/apply-instance-id";
constexpr const char* kSchedulePath = "/capi/schedule/v2/schedule";
constexpr const char* kQueueExitPath = "/capi/v2/schedule/queue/exit";
constexpr const char* kClientHeaderName = "morva-client-header";
// The key the service shares with the clients for the client header.
constexpr const char* kSharedHeaderKey = "Qm2r9&Lx!v6Kw@b3";

// One request as the service read it.
struct ReceivedRequest {
    std::string path;
    std::string body;                            // raw
    std::vector<std::string> memberOrder;        // names in the order the text lists them
    std::map<std::string, std::string> strings;  // string members
    std::map<std::string, int64_t> numbers;      // number members
    std::string header;                          // decrypted client header, "" when none
    std::vector<std::string> faults;             // checks that failed

    bool has(const std::string& name) const { return strings.count(name) != 0 || numbers.count(name) != 0; }
    // The string member, "" when absent.
    std::string text(const std::string& name) const;
};

// The service's codes for a schedule request it cannot trust.
constexpr int kSessionRefused = 22001;
constexpr int kSignatureRefused = 22009;

// A server granted by the service.
struct Allocation {
    std::string zone = "zone-1";
    std::string proxy = "10.0.0.5:20008";
    std::string proxyVersion = "2.1.0";
    std::string cgs = "10.0.1.9";
    std::string cgsVersion = "3.4.1";
    std::string driverVersion = "531.79";
    std::string resToken = "res-token-1";
    std::vector<std::pair<std::string, std::string>> resources = {{"cpu", "i7-12700"}, {"gpu", "rtx-3060"}};
};

// The service's answers, for scripts.
http_peer::Reply allocationReply(const Allocation& allocation);
http_peer::Reply queueReply(const std::string& token, int index);
http_peer::Reply errorReply(int code, const std::string& message);

class FakeScheduleServer {
public:
    explicit FakeScheduleServer(std::string headerKey = kSharedHeaderKey);
    ~FakeScheduleServer();
    FakeScheduleServer(const FakeScheduleServer&) = delete;
    FakeScheduleServer& operator=(const FakeScheduleServer&) = delete;

    bool start();
    // Releases held requests, then stops the server.
    void stop();
    std::string baseUrl() const { return m_http.baseUrl(); }

    // The schedule script from now on: replies in order, the last repeated.
    void scriptSchedule(std::vector<http_peer::Reply> replies);
    // `rounds` queue answers (token "queue-token-<i>", index rounds - i + 1
    // for i = 1..rounds), then the allocation.
    void queueThenAllocate(int rounds, const Allocation& allocation = Allocation());
    // Schedule requests must carry this session key and launch token (see
    // above).
    void requireCredentials(const std::string& sessionKey, const std::string& launchToken);
    // Fixed replies of the other paths from now on.
    void setInstanceIdReply(http_peer::Reply reply);
    void setQueueExitReply(http_peer::Reply reply);
    // Holds every later request of the path until release().
    void stall(const std::string& path);
    // Answers every later request of the path as usual, but delayMs late
    // (0: at once again). release() and stop() end a wait early.
    void slow(const std::string& path, int delayMs);
    void release();

    std::vector<ReceivedRequest> received(const std::string& path);
    // Waits up to timeoutMs for count requests of path (recorded once answered).
    bool waitForRequests(size_t count, int timeoutMs, const std::string& path) {
        return m_http.waitForRequests(count, timeoutMs, path);
    }
    // Requests of path that reached the server, answered or still held.
    size_t arrived(const std::string& path);
    http_peer::HttpPeer& http() { return m_http; }

private:
    http_peer::Reply answer(const http_peer::Request& request);
    ReceivedRequest check(const http_peer::Request& request) const;

    const std::string m_headerKey;
    http_peer::HttpPeer m_http;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_released;
    uint64_t m_releases = 0;  // counts release() calls, so a held request sees its own
    std::map<std::string, bool> m_stalled;
    std::map<std::string, int> m_slowMs;
    std::map<std::string, size_t> m_arrived;
    std::vector<http_peer::Reply> m_schedule;
    size_t m_scheduleNext = 0;
    bool m_instanceIdSet = false;
    http_peer::Reply m_instanceId;
    int m_instanceIds = 0;
    http_peer::Reply m_queueExit;
    std::vector<ReceivedRequest> m_received;
    bool m_credentialsRequired = false;
    std::string m_sessionKey;
    std::string m_launchToken;
};

}  // namespace schedule_peer
