/*
 * Serves scripted HTTP answers on one route and records each request, so a test can steer a client
 * and see what it sent. answer() logs the query and arrival time under m_lock, takes the script
 * entry at m_next, and either replies at once or sleeps on m_changed until m_releases moves. The
 * test's calls share that lock and condition variable, and the waits for hits or a stall are woken
 * from answer() itself. stop() frees held requests before it shuts the server down.
 */
#include "tests/peers/regionlist/fake_region_list.h"

#include <chrono>
#include <utility>

namespace regionlist_peer {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

Answer Answer::zones(const std::vector<Zone>& zones) {
    std::string list = "[";
    for (const Zone& zone : zones) {
        // The list starts as "[", so a size above 1 means a zone was already written.
        if (list.size() > 1) list += ",";
        list += "{\"name\":" + quoted(zone.name) + ",\"zoneId\":" + quoted(zone.zoneId) +
                ",\"proxy\":" + quoted(zone.proxy) + "}";
    }
    return raw("0", list + "]");
}

Answer Answer::raw(const std::string& code, const std::string& zonesJson) {
    return body("{\"code\":" + code + ",\"msg\":\"ok\",\"zones\":" + zonesJson + "}");
}

Answer Answer::body(const std::string& text) {
    Answer a;
    a.reply = http_peer::Reply(200, text);
    return a;
}

Answer Answer::status(int httpStatus) {
    Answer a;
    a.reply = http_peer::Reply(httpStatus, "");
    return a;
}

Answer Answer::stalled() {
    Answer a;
    a.stall = true;
    return a;
}

FakeRegionList::FakeRegionList() { m_script.push_back(Answer::zones({})); }

FakeRegionList::~FakeRegionList() { stop(); }

bool FakeRegionList::start() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = false;
    }
    m_http.route("GET", kZonePath, [this](const http_peer::Request& request) { return answer(request); });
    return m_http.start(0);
}

void FakeRegionList::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
        ++m_releases;
    }
    m_changed.notify_all();
    // Runs without m_lock, because a woken answer() must retake it before it can return.
    m_http.stop();
}

void FakeRegionList::script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Keeps the script non-empty, so m_script[m_next] in answer() is valid.
    if (answers.empty()) answers.push_back(Answer::zones({}));
    m_script = std::move(answers);
    m_next = 0;
}

void FakeRegionList::release() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_releases;
    }
    m_changed.notify_all();
}

size_t FakeRegionList::hits() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queries.size();
}

std::vector<std::string> FakeRegionList::queries() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queries;
}

std::vector<std::chrono::steady_clock::time_point> FakeRegionList::arrivals() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrivals;
}

bool FakeRegionList::waitForHits(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The count is a total over the object's life: neither script() nor start() clears m_queries.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_queries.size() >= count; });
}

bool FakeRegionList::waitForStalled(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_held > 0; });
}

http_peer::Reply FakeRegionList::answer(const http_peer::Request& request) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_queries.push_back(request.query);
    m_arrivals.push_back(std::chrono::steady_clock::now());
    const Answer next = m_script[m_next];
    // The index stops at the last entry: with two answers A and B, four requests get A, B, B, B.
    if (m_next + 1 < m_script.size()) ++m_next;
    // Once stop() has bumped m_releases, no later bump is due to end a wait, so a stall is not
    // held then.
    if (next.stall && !m_stopping) {
        ++m_held;
        m_changed.notify_all();
        const uint64_t seen = m_releases;
        // With m_releases at 4 on arrival, the bump to 5 frees this request, while one arriving
        // afterwards notes 5 and holds.
        m_changed.wait(lock, [&] { return m_releases != seen; });
        --m_held;
        return http_peer::Reply(503, "");
    }
    m_changed.notify_all();
    return next.reply;
}

}  // namespace regionlist_peer
