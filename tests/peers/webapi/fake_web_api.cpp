#include "tests/peers/webapi/fake_web_api.h"

namespace webapi_peer {

http_peer::Reply provinceSupportReply(const std::string& code, const std::string& status) {
    return http_peer::Reply(200, "{\"code\":" + code + ",\"data\":{\"status\":" + status + "}}");
}

FakeWebApi::FakeWebApi() {
    m_serverTime.reply = http_peer::Reply(200, "{\"code\":\"0\",\"time\":\"1700000000000\"}");
    m_provinceSupport.reply = provinceSupportReply("0", "1");
}

FakeWebApi::~FakeWebApi() { stop(); }

bool FakeWebApi::start() {
    m_http.route("GET", kServerTimePath,
                 [this](const http_peer::Request&) { return answer(&FakeWebApi::m_serverTime); });
    m_http.route("GET", kProvinceSupportPath,
                 [this](const http_peer::Request&) { return answer(&FakeWebApi::m_provinceSupport); });
    return m_http.start(0);
}

void FakeWebApi::stop() {
    release();
    m_http.stop();
}

void FakeWebApi::setReply(Script FakeWebApi::*script, http_peer::Reply reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    (this->*script).reply = std::move(reply);
    (this->*script).stall = false;
    ++m_releases;
    m_released.notify_all();
}

void FakeWebApi::setServerTimeReply(http_peer::Reply reply) {
    setReply(&FakeWebApi::m_serverTime, std::move(reply));
}

void FakeWebApi::setServerTime(int64_t ms) {
    setServerTimeReply(http_peer::Reply(200, "{\"code\":\"0\",\"time\":\"" + std::to_string(ms) + "\"}"));
}

void FakeWebApi::stallServerTime() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serverTime.stall = true;
}

void FakeWebApi::setProvinceSupportReply(http_peer::Reply reply) {
    setReply(&FakeWebApi::m_provinceSupport, std::move(reply));
}

void FakeWebApi::stallProvinceSupport() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_provinceSupport.stall = true;
}

void FakeWebApi::release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serverTime.stall = false;
    m_provinceSupport.stall = false;
    ++m_releases;
    m_released.notify_all();
}

http_peer::Reply FakeWebApi::answer(Script FakeWebApi::*script) {
    std::unique_lock<std::mutex> lock(m_lock);
    if ((this->*script).stall) {
        const uint64_t seen = m_releases;
        m_released.wait(lock, [&] { return m_releases != seen; });
        // Released: the client has long given up; the reply goes nowhere.
        return http_peer::Reply(503, "");
    }
    return (this->*script).reply;
}

}  // namespace webapi_peer
