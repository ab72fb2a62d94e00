/*
 * Carries SDK requests and event polls over HTTP and translates between SdkData and the tagged
 * JSON values on the wire. call() and poll() both pass the reply through parseObject, which turns
 * a failed parse into null JSON, so one is_object() test covers it. Accepted values are built by
 * dataFromJson and putValue, which call each other for nested arrays and carry the depth that ends
 * the recursion. Both requests use the same cancel object.
 */
#include "outside/zkopensdk/platform_link.h"

#include "platform/json/json_depth.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace zkopensdk {

namespace {

constexpr int kConnectTimeoutS = 2;
constexpr int kCallTimeoutS = 10;
constexpr const char* kJsonHeader = "Content-Type:application/json";

// The size is checked before anything is reserved, so at most 2 * 1048576 digits are converted.
// "4f" becomes 4 * 16 + 15 = 79. After a bad digit, bytes holds what was converted so far, so it
// may be used only on true.
bool fromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxBufferBytes) return false;
    bytes.clear();
    bytes.reserve(hex.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

SdkData* dataFromJson(const nlohmann::json& object, int depth);

void putValue(SdkData* data, const std::string& name, const nlohmann::json& value, int depth) {
    // A value must carry exactly one tag: {"i":1,"s":"x"} is dropped, and a reader of that name
    // gets E_NOT_FOUND.
    if (!value.is_object() || value.size() != 1) return;
    if (value.contains("i") && value["i"].is_number_integer()) {
        data->putInt(name, value["i"].get<int64_t>());
    } else if (value.contains("s") && value["s"].is_string()) {
        const std::string& text = value["s"].get_ref<const std::string&>();
        if (text.size() <= kMaxTextBytes) data->putText(name, text);
    } else if (value.contains("b") && value["b"].is_string()) {
        std::string bytes;
        if (fromHex(value["b"].get<std::string>(), bytes)) data->putBuffer(name, std::move(bytes));
    } else if (value.contains("a") && value["a"].is_array() && depth < kMaxNesting &&
               value["a"].size() <= kMaxArrayItems) {
        // Objects at depth 1 to 3 may hold arrays, whose items are then at depth 2 to 4; at 4 the
        // test above drops further arrays. An item that is no object becomes null, so later items
        // keep their index.
        std::vector<SdkData*> items;
        for (const nlohmann::json& item : value["a"])
            items.push_back(item.is_object() ? dataFromJson(item, depth + 1) : nullptr);
        SdkArray* array = SdkArray::create(std::move(items));
        if (array != nullptr) data->putArray(name, array);
    }
}

SdkData* dataFromJson(const nlohmann::json& object, int depth) {
    SdkData* data = SdkData::create();
    if (data == nullptr || !object.is_object()) return data;
    size_t taken = 0;
    // taken also counts values that putValue drops, so malformed ones cannot stretch the loop past
    // the limit.
    for (auto it = object.begin(); it != object.end() && taken < kMaxValuesPerObject; ++it, ++taken)
        putValue(data, it.key(), it.value(), depth);
    return data;
}

nlohmann::json requestJson(SdkData* request) {
    nlohmann::json out = nlohmann::json::object();
    if (request == nullptr) return out;
    const auto ints = request->intValues();
    for (const auto& entry : request->flatValues()) {
        auto number = ints.find(entry.first);
        if (number != ints.end())
            out[entry.first] = {{"i", number->second}};
        else
            out[entry.first] = {{"s", entry.second}};
    }
    return out;
}

// The answer's object, or null. Held to the shared nesting bound, and moved
// out rather than copied: a copy recurses once per level.
nlohmann::json parseObject(char* body, int length) {
    if (body == nullptr || length <= 0) return nlohmann::json();
    nlohmann::json value = morva::platform::json::parseBounded(body, body + length, false);
    if (!value.is_object()) return nlohmann::json();
    return value;
}

}  // namespace

// The variable is read once per link, so a later change to the environment does not reach an
// existing one.
PlatformLink::PlatformLink() {
    const char* base = std::getenv(kPlatformUrlVariable);
    if (base != nullptr) m_base = base;
}

PlatformLink::~PlatformLink() = default;

HRESULT PlatformLink::call(const std::string& operation, SdkData* request, SdkData** result) {
    if (result != nullptr) *result = nullptr;
    if (m_base.empty()) return E_FAIL;
    const std::string url = m_base + "/sdk/" + operation;
    // The replace handler substitutes invalid UTF-8; the default one would throw out of call().
    const std::string body =
        requestJson(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    char* reply = nullptr;
    int length = 0;
    int error = 0;
    corekit::HttpCallOptions options;
    options.cancel = &m_cancel;
    const bool sent = corekit::CGHttpRequestPost(url.c_str(), kJsonHeader, body.c_str(),
                                                 static_cast<unsigned int>(body.size()), &reply, length,
                                                 error, false, kConnectTimeoutS, kCallTimeoutS, options);
    const nlohmann::json answer = sent ? parseObject(reply, length) : nlohmann::json();
    corekit::CGHttpFree(reply);
    if (!answer.is_object() || !answer.contains("hr") || !answer["hr"].is_number_integer()) return E_FAIL;
    const int64_t hr = answer["hr"].get<int64_t>();
    // Signed and unsigned spellings of a 32-bit code are both accepted: -1 and 4294967295 end as
    // the same bits after the cast below.
    if (hr < INT32_MIN || hr > static_cast<int64_t>(UINT32_MAX)) return E_FAIL;
    // The result is built whatever hr says, so the caller must release a non-null result after a
    // failure code too.
    if (result != nullptr && answer.contains("result") && answer["result"].is_object())
        *result = dataFromJson(answer["result"], 1);
    return static_cast<HRESULT>(static_cast<uint32_t>(hr));
}

bool PlatformLink::poll(int64_t after, std::vector<PlatformEvent>& events) {
    events.clear();
    if (m_base.empty()) return false;
    const std::string url = m_base + "/sdk/events?after=" + std::to_string(after);
    char* reply = nullptr;
    int length = 0;
    int error = 0;
    corekit::HttpCallOptions options;
    options.cancel = &m_cancel;
    const bool sent = corekit::CGHttpRequestGet(url.c_str(), &reply, length, error, false, kConnectTimeoutS,
                                                kCallTimeoutS, options);
    const nlohmann::json answer = sent ? parseObject(reply, length) : nlohmann::json();
    corekit::CGHttpFree(reply);
    // An empty events array still returns true, which lets the caller tell a quiet platform from a
    // failed poll.
    if (!answer.is_object() || !answer.contains("events") || !answer["events"].is_array()) return false;
    for (const nlohmann::json& event : answer["events"]) {
        if (events.size() >= kMaxEventsPerPoll) break;
        if (!event.is_object() || !event.contains("seq") || !event["seq"].is_number_integer() ||
            !event.contains("type") || !event["type"].is_number_integer())
            continue;
        // after rises with each accepted event, so the list is strictly increasing: with after =
        // 4, the numbers 5, 5, 3, 6 yield 5 and 6.
        const int64_t seq = event["seq"].get<int64_t>();
        if (seq <= after) continue;  // a repeat of one delivered already
        PlatformEvent out;
        out.seq = seq;
        out.type = static_cast<long>(event["type"].get<int64_t>());
        if (event.contains("data") && event["data"].is_object()) out.data = dataFromJson(event["data"], 1);
        events.push_back(out);
        after = seq;
    }
    return true;
}

}  // namespace zkopensdk
