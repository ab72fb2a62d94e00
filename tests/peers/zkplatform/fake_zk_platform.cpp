#include "tests/peers/zkplatform/fake_zk_platform.h"

#include <chrono>
#include <cstdlib>

namespace zk_platform {

namespace {

// How long an events poll is held open when nothing is queued.
constexpr auto kPollHold = std::chrono::milliseconds(200);

const std::vector<std::string> kOperations = {
    "Initialize",           "Uninitialize",      "GenerateSerialNumber",  "LoginByQRCode", "GetAutoLoginList",
    "LoginByAutoLoginUser", "GetLocalLoginList", "LoginByLocalLoginUser", "GetUserInfo",   "Logout"};

http_peer::Reply jsonReply(const nlohmann::json& value) { return http_peer::Reply(200, value.dump()); }

}  // namespace

nlohmann::json bytes(const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(value.size() * 2);
    for (unsigned char c : value) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return {{"b", hex}};
}

nlohmann::json list(const std::vector<nlohmann::json>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const nlohmann::json& entry : entries) array.push_back(entry);
    return {{"a", array}};
}

std::string Call::textValue(const std::string& name) const {
    if (!values.contains(name) || !values[name].contains("s")) return "";
    return values[name]["s"].get<std::string>();
}

int64_t Call::intValue(const std::string& name, int64_t missing) const {
    if (!values.contains(name) || !values[name].contains("i")) return missing;
    return values[name]["i"].get<int64_t>();
}

FakeZkPlatform::FakeZkPlatform() {
    for (const std::string& operation : kOperations) {
        m_http.route("POST", "/sdk/" + operation, [this, operation](const http_peer::Request& request) {
            return onCall(operation, request);
        });
    }
    m_http.route("GET", "/sdk/events",
                 [this](const http_peer::Request& request) { return onEvents(request); });
    m_http.route("GET", "/qrcode.png", [this](const http_peer::Request&) {
        std::lock_guard<std::mutex> lock(m_lock);
        return http_peer::Reply(200, m_picture, "image/png");
    });
}

FakeZkPlatform::~FakeZkPlatform() { stop(); }

bool FakeZkPlatform::start() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = false;
    }
    return m_http.start(0);
}

void FakeZkPlatform::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_http.stop();
}

void FakeZkPlatform::exportAddress() const { ::setenv("ZKOPENSDK_PLATFORM_URL", baseUrl().c_str(), 1); }

int64_t FakeZkPlatform::queueLocked(long type, nlohmann::json data) {
    const int64_t seq = m_nextSeq++;
    m_events.emplace_back(seq, Note{type, std::move(data)});
    return seq;
}

int64_t FakeZkPlatform::notify(long type, nlohmann::json data) {
    int64_t seq;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        seq = queueLocked(type, std::move(data));
    }
    m_changed.notify_all();
    return seq;
}

bool FakeZkPlatform::waitDelivered(int64_t seq, int limitMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return m_polledPast >= seq; });
}

void FakeZkPlatform::script(const std::string& operation, CallScript script) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_scripts[operation].push_back(std::move(script));
}

void FakeZkPlatform::stallEvents() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_heldPolls;
}

bool FakeZkPlatform::waitForStalledPoll(int limitMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return m_holdingPolls > 0; });
}

void FakeZkPlatform::release() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_releases;
        m_heldPolls = 0;
    }
    m_changed.notify_all();
}

void FakeZkPlatform::holdUntilRelease(std::unique_lock<std::mutex>& lock) {
    const uint64_t releases = m_releases;
    m_changed.wait(lock, [&] { return m_stopping || m_releases != releases; });
}

void FakeZkPlatform::setSerialNumber(const std::string& serial) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serial = serial;
}

std::string FakeZkPlatform::serialNumber() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_serial;
}

void FakeZkPlatform::setQrPicture(const std::string& picture) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_picture = picture;
}

size_t FakeZkPlatform::qrPictureDownloads() { return m_http.requests("/qrcode.png").size(); }

void FakeZkPlatform::setUserInfoBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_userInfoBody = body;
}

std::vector<Call> FakeZkPlatform::calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

std::vector<Call> FakeZkPlatform::calls(const std::string& operation) {
    std::vector<Call> out;
    for (Call& call : calls())
        if (call.operation == operation) out.push_back(std::move(call));
    return out;
}

bool FakeZkPlatform::waitForCalls(size_t count, const std::string& operation, int limitMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
        size_t n = 0;
        for (const Call& call : m_calls)
            if (call.operation == operation) ++n;
        return n >= count;
    });
}

http_peer::Reply FakeZkPlatform::onCall(const std::string& operation, const http_peer::Request& request) {
    nlohmann::json values = nlohmann::json::parse(request.body, nullptr, false);
    if (!values.is_object()) values = nlohmann::json::object();

    std::unique_lock<std::mutex> lock(m_lock);
    m_calls.push_back(Call{operation, values});
    m_changed.notify_all();
    CallScript script;
    auto scripted = m_scripts.find(operation);
    if (scripted != m_scripts.end() && !scripted->second.empty()) {
        script = std::move(scripted->second.front());
        scripted->second.pop_front();
    }
    if (script.stall) {
        holdUntilRelease(lock);
        return http_peer::Reply(503, "", "text/plain");
    }

    nlohmann::json answer = {{"hr", script.hr}};
    if (operation == "GenerateSerialNumber") answer["result"] = {{"result", text(m_serial)}};
    const bool accepted = static_cast<int32_t>(script.hr) >= 0;
    if (script.replaceNotes) {
        for (Note& note : script.notes) queueLocked(note.type, std::move(note.data));
    } else if (accepted && operation == "LoginByQRCode") {
        queueLocked(2, {{"ResultCode", num(0)}, {"QRCodeImageUrl", text(qrPictureUrl())}});
    } else if (accepted && operation == "GetUserInfo") {
        queueLocked(11, {{"ResultCode", num(0)}, {"body", text(m_userInfoBody)}});
    } else if (accepted && operation == "Logout") {
        queueLocked(100, {{"ResultCode", num(0)}, {"OpenId", text("")}});
    }
    lock.unlock();
    m_changed.notify_all();
    return jsonReply(answer);
}

http_peer::Reply FakeZkPlatform::onEvents(const http_peer::Request& request) {
    const int64_t after = std::atoll(request.param("after").c_str());
    std::unique_lock<std::mutex> lock(m_lock);
    if (after > m_polledPast) m_polledPast = after;
    m_changed.notify_all();
    if (m_heldPolls > 0) {
        --m_heldPolls;
        ++m_holdingPolls;
        m_changed.notify_all();
        holdUntilRelease(lock);
        --m_holdingPolls;
    }
    auto pending = [&] {
        for (const auto& event : m_events)
            if (event.first > after) return true;
        return false;
    };
    m_changed.wait_for(lock, kPollHold, [&] { return m_stopping || pending(); });
    nlohmann::json events = nlohmann::json::array();
    for (const auto& event : m_events) {
        if (event.first <= after) continue;
        events.push_back({{"seq", event.first}, {"type", event.second.type}, {"data", event.second.data}});
    }
    return jsonReply({{"events", events}});
}

}  // namespace zk_platform
