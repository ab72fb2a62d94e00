#include "tests/peers/webapi/fake_web_api.h"

namespace webapi_peer {

FakeWebApi::FakeWebApi() : m_reply(200, "{\"code\":\"0\",\"time\":\"1700000000000\"}") {}

FakeWebApi::~FakeWebApi() { stop(); }

bool FakeWebApi::start() {
    m_http.route("GET", kServerTimePath, [this](const http_peer::Request&) { return answer(); });
    return m_http.start(0);
}

void FakeWebApi::stop() {
    release();
    m_http.stop();
}

void FakeWebApi::setServerTimeReply(http_peer::Reply reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reply = std::move(reply);
    m_stall = false;
    ++m_releases;
    m_released.notify_all();
}

void FakeWebApi::setServerTime(int64_t ms) {
    setServerTimeReply(http_peer::Reply(200, "{\"code\":\"0\",\"time\":\"" + std::to_string(ms) + "\"}"));
}

void FakeWebApi::stallServerTime() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stall = true;
}

void FakeWebApi::release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stall = false;
    ++m_releases;
    m_released.notify_all();
}

http_peer::Reply FakeWebApi::answer() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_stall) {
        const uint64_t seen = m_releases;
        m_released.wait(lock, [&] { return m_releases != seen; });
        // Released: the client has long given up; the reply goes nowhere.
        return http_peer::Reply(503, "");
    }
    return m_reply;
}

}  // namespace webapi_peer
