#pragma once

// The cloud configuration service's "/cfg/get" on an HttpPeer. A GET with
// biztypes=<key>[,<key>...] is answered 200 with
//     {"configs":{"<key>":{"value":"<entry JSON text>"}, ...}}
// holding the requested keys the route has; the others are left out. A
// member set with setMember is sent as given (for answers of a wrong shape).
// The peer records the requests as usual (path kPath).
//
// holdUntilConcurrent(n) makes each request wait, before it is answered,
// until n requests are in the route at once (or waitMs passed), so a test
// can show that requests really overlap. holdUntilReleased() makes each
// wait until release() (or waitMs passed), so a test can act while a
// request is open.
//
// Threads: every method may be called from any thread. The route must
// outlive the peer's serving (stop the peer first).

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "tests/peers/http/http_peer.h"

namespace http_peer {

class CloudConfigRoute {
public:
    static constexpr const char* kPath = "/cfg/get";

    explicit CloudConfigRoute(HttpPeer& peer);

    // The entry's JSON text, sent as the member's "value" string.
    void setEntry(const std::string& key, const std::string& entryJson);
    // The whole member for the key, as JSON text.
    void setMember(const std::string& key, const std::string& memberJson);
    void removeEntry(const std::string& key);
    void holdUntilConcurrent(size_t count, int waitMs = 10000);
    void holdUntilReleased(int waitMs = 30000);
    void release();
    // The most requests that were in the route at once.
    size_t mostConcurrent() const;
    // Requests that reached the route so far, answered or not.
    size_t arrivals() const;
    // Waits up to waitMs until `count` requests reached the route.
    bool waitForArrivals(size_t count, int waitMs);

private:
    Reply answer(const Request& request);

    mutable std::mutex m_mutex;  // guards everything below
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_members;  // key -> member JSON text
    size_t m_holdCount = 0;
    int m_holdMs = 0;
    size_t m_inside = 0;
    size_t m_mostInside = 0;
    bool m_held = false;
    int m_heldMs = 0;
    size_t m_arrivals = 0;
};

}  // namespace http_peer
