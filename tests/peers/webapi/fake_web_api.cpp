#include "tests/peers/webapi/fake_web_api.h"

namespace webapi_peer {

namespace {

// A JSON string literal of the text.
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
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

}  // namespace

http_peer::Reply provinceSupportReply(const std::string& code, const std::string& status) {
    return http_peer::Reply(200, "{\"code\":" + code + ",\"data\":{\"status\":" + status + "}}");
}

http_peer::Reply clientAddressReply(const std::string& country, const std::string& province,
                                    const std::string& city, const std::string& district,
                                    const std::string& oper, const std::string& ip) {
    return http_peer::Reply(200, "{\"code\":0,\"country\":" + quoted(country) +
                                     ",\"province\":" + quoted(province) + ",\"city\":" + quoted(city) +
                                     ",\"district\":" + quoted(district) + ",\"oper\":" + quoted(oper) +
                                     ",\"ip\":" + quoted(ip) + "}");
}

FakeWebApi::FakeWebApi() {
    m_clientAddress.reply =
        clientAddressReply("CN", "Guangdong", "Shenzhen", "Nanshan", "telecom", "10.1.2.3");
    m_serverTime.reply = http_peer::Reply(200, "{\"code\":\"0\",\"time\":\"1700000000000\"}");
    m_provinceSupport.reply = provinceSupportReply("0", "1");
}

FakeWebApi::~FakeWebApi() { stop(); }

bool FakeWebApi::start() {
    m_http.route("GET", kServerTimePath,
                 [this](const http_peer::Request&) { return answer(&FakeWebApi::m_serverTime); });
    m_http.route("GET", kProvinceSupportPath,
                 [this](const http_peer::Request&) { return answer(&FakeWebApi::m_provinceSupport); });
    m_http.route("GET", kClientAddressPath,
                 [this](const http_peer::Request&) { return answer(&FakeWebApi::m_clientAddress); });
    m_http.route("GET", kCloudConfigPath,
                 [this](const http_peer::Request& request) { return cloudConfig(request.param("key")); });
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

void FakeWebApi::setClientAddressReply(http_peer::Reply reply) {
    setReply(&FakeWebApi::m_clientAddress, std::move(reply));
}

void FakeWebApi::stallClientAddress() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_clientAddress.stall = true;
}

void FakeWebApi::release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serverTime.stall = false;
    m_clientAddress.stall = false;
    m_provinceSupport.stall = false;
    m_configStall = false;
    ++m_releases;
    m_released.notify_all();
}

void FakeWebApi::holdUntilReleased(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = m_releases;
    m_released.wait(lock, [&] { return m_releases != seen; });
}

http_peer::Reply FakeWebApi::answer(Script FakeWebApi::*script) {
    std::unique_lock<std::mutex> lock(m_lock);
    if ((this->*script).stall) {
        holdUntilReleased(lock);
        // Released: the client has long given up; the reply goes nowhere.
        return http_peer::Reply(503, "");
    }
    return (this->*script).reply;
}

void FakeWebApi::setCloudConfig(const std::string& key, const std::string& document) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures.erase(key);
    m_documents[key] = document;
}

void FakeWebApi::setGameThresholds(const std::string& gameId, const std::vector<ZoneThreshold>& zones) {
    std::string document = "{\"network_threashold\":{";
    for (size_t i = 0; i < zones.size(); ++i) {
        if (i != 0) document += ",";
        document += quoted(zones[i].zone) +
                    ":{\"min_bandwidth\":" + std::to_string(zones[i].minBandwidthMbps) +
                    ",\"max_latency\":" + std::to_string(zones[i].maxLatencyMs) + "}";
    }
    setCloudConfig("game-config-" + gameId, document + "}}");
}

void FakeWebApi::failCloudConfig(const std::string& key, int code) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_failures[key] = code;
}

void FakeWebApi::stallCloudConfig() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_configStall = true;
}

std::vector<std::string> FakeWebApi::cloudConfigKeys() {
    std::vector<std::string> keys;
    for (const http_peer::Request& request : m_http.requests(kCloudConfigPath))
        keys.push_back(request.param("key"));
    return keys;
}

http_peer::Reply FakeWebApi::cloudConfig(const std::string& key) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_configStall) {
        holdUntilReleased(lock);
        return http_peer::Reply(503, "");
    }
    auto failure = m_failures.find(key);
    if (failure != m_failures.end())
        return http_peer::Reply(200, "{\"code\":" + std::to_string(failure->second) + ",\"msg\":\"failed\"}");
    auto document = m_documents.find(key);
    if (document == m_documents.end()) return http_peer::Reply(200, "{\"code\":404,\"msg\":\"no such key\"}");
    return http_peer::Reply(200, "{\"code\":0,\"msg\":\"\",\"value\":" + quoted(document->second) + "}");
}

}  // namespace webapi_peer
