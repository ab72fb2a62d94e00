/*
 * Answers configuration requests from a table of members stored as JSON text, which is parsed
 * again for each reply. Request threads in answer() and test threads in the other methods meet on
 * one mutex and one condition variable. Each arriving request updates the counters and wakes
 * waiters, then may wait for enough company, for release(), or for both in that order.
 */
#include "tests/peers/http/cloud_config_route.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace http_peer {

CloudConfigRoute::CloudConfigRoute(HttpPeer& peer) {
    peer.route("GET", kPath, [this](const Request& request) { return answer(request); });
}

void CloudConfigRoute::setEntry(const std::string& key, const std::string& entryJson) {
    // Storing the entry as a string makes dump() escape it: {"a":1} becomes {"value":"{\"a\":1}"},
    // so a reader has to parse twice.
    setMember(key, nlohmann::json{{"value", entryJson}}.dump());
}

void CloudConfigRoute::setMember(const std::string& key, const std::string& memberJson) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_members[key] = memberJson;
}

void CloudConfigRoute::removeEntry(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_members.erase(key);
}

void CloudConfigRoute::holdUntilConcurrent(size_t count, int waitMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdCount = count;
    m_holdMs = waitMs;
}

void CloudConfigRoute::holdUntilReleased(int waitMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
    m_heldMs = waitMs;
}

void CloudConfigRoute::release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
    }
    m_changed.notify_all();
}

size_t CloudConfigRoute::arrivals() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals;
}

bool CloudConfigRoute::waitForArrivals(size_t count, int waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_arrivals >= count; });
}

size_t CloudConfigRoute::mostConcurrent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostInside;
}

Reply CloudConfigRoute::answer(const Request& request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_inside;
    ++m_arrivals;
    m_mostInside = std::max(m_mostInside, m_inside);
    m_changed.notify_all();
    if (m_holdCount > 0) {
        // The test uses the highest overlap seen, not the current one, so once count has been
        // reached later requests pass straight through.
        m_changed.wait_for(lock, std::chrono::milliseconds(m_holdMs),
                           [&] { return m_mostInside >= m_holdCount; });
    }
    if (m_held) m_changed.wait_for(lock, std::chrono::milliseconds(m_heldMs), [&] { return !m_held; });
    nlohmann::json configs = nlohmann::json::object();
    const std::string keys = request.param("biztypes");
    size_t start = 0;
    // For "a,b" the keys are cut at 0..1 and 2..3, then start is 4 and the loop ends. An empty
    // parameter still looks up the empty key once.
    while (start <= keys.size()) {
        size_t end = keys.find(',', start);
        if (end == std::string::npos) end = keys.size();
        const std::string key = keys.substr(start, end - start);
        auto it = m_members.find(key);
        if (it != m_members.end()) configs[key] = nlohmann::json::parse(it->second);
        start = end + 1;
    }
    --m_inside;
    return Reply(200, nlohmann::json{{"configs", configs}}.dump());
}

}  // namespace http_peer
