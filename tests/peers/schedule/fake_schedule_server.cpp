/*
 * Plays the scheduling service for tests, with an HttpPeer doing the network work. HttpPeer passes
 * requests for the three paths to answer(), which has check() read and verify the request, records
 * the result, holds or delays it if asked, and then picks the reply. Tests steer it through the
 * script, stall, slow and credential setters while requests are being handled, so that state is
 * shared under m_lock. The condition variable m_released ends both kinds of waiting.
 */
#include "tests/peers/schedule/fake_schedule_server.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace schedule_peer {

namespace {

using Json = nlohmann::ordered_json;

// Gives lowercase hex, high half of each byte first, so 0xAF becomes "af" and the 16-byte digest
// 32 characters. check() compares it as text, so upper-case signatures do not match.
std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

// Base64 then AES-128-CFB128 with the shared key; false when the text is not
// Base64 or the cipher refuses.
bool decryptHeader(const std::string& value, const std::string& keyText, std::string& plain) {
    // Base64 comes in groups of four characters, so any other length is refused before decoding.
    if (value.empty() || value.size() % 4 != 0) return false;
    std::vector<unsigned char> cipher(value.size() / 4 * 3 + 1);
    const int decoded = EVP_DecodeBlock(cipher.data(), reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()));
    if (decoded < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" reports 3 bytes, and the two
    // '=' signs bring that down to the 1 real byte.
    size_t length = static_cast<size_t>(decoded);
    if (value.size() >= 1 && value[value.size() - 1] == '=') --length;
    if (value.size() >= 2 && value[value.size() - 2] == '=') --length;

    unsigned char key[16] = {0};
    // A key text shorter than 16 bytes is filled up with zeros and a longer one is cut to 16.
    std::memcpy(key, keyText.data(), keyText.size() < 16 ? keyText.size() : 16);
    unsigned char iv[16];
    std::memset(iv, 0x5A, sizeof iv);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key, iv) != 1) return false;
    std::vector<unsigned char> out(length + 16);
    int written = 0, tail = 0;
    // CFB works as a stream: the output is as long as the input and there is no padding to verify.
    // A wrong key therefore yields garbage rather than an error, which check() notices when the
    // text fails to parse as the expected JSON.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher.data(), static_cast<int>(length)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1)
        return false;
    plain.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written + tail));
    return true;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default dump would throw.
// The ordered JSON type keeps members in the order they are written here.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string ReceivedRequest::text(const std::string& name) const {
    auto found = strings.find(name);
    return found == strings.end() ? std::string() : found->second;
}

http_peer::Reply allocationReply(const Allocation& allocation) {
    // Each pair becomes an object such as {"name":"cpu","value":"i7-12700"}, in the order of the
    // vector.
    Json resources = Json::array();
    for (const auto& resource : allocation.resources)
        resources.push_back(Json{{"name", resource.first}, {"value", resource.second}});
    const Json answer = {{"code", 0},
                         {"message", "success"},
                         {"allocate_result",
                          {{"zone", allocation.zone},
                           {"proxy", allocation.proxy},
                           {"proxy_version", allocation.proxyVersion},
                           {"cgs", allocation.cgs},
                           {"cgs_version", allocation.cgsVersion},
                           {"display_adapter_driver_version", allocation.driverVersion},
                           {"token", ""},
                           {"res_token", allocation.resToken},
                           {"index", 0},
                           {"resources", resources}}}};
    return http_peer::Reply(200, dumped(answer));
}

http_peer::Reply queueReply(const std::string& token, int index) {
    const Json answer = {
        {"code", 0}, {"message", "queueing"}, {"allocate_result", {{"token", token}, {"index", index}}}};
    return http_peer::Reply(200, dumped(answer));
}

// The HTTP status stays 200 and the outcome travels in the body's code; with code 0 this also
// builds the plain "ok" replies.
http_peer::Reply errorReply(int code, const std::string& message) {
    return http_peer::Reply(200, dumped(Json{{"code", code}, {"message", message}}));
}

FakeScheduleServer::FakeScheduleServer(std::string headerKey) : m_headerKey(std::move(headerKey)) {
    // The script must hold at least one reply, because answer() indexes it without checking for
    // empty.
    m_schedule.push_back(allocationReply(Allocation()));
    m_queueExit = errorReply(0, "ok");
}

// The route handlers capture this, so the server is stopped while the lock and maps they use still
// exist.
FakeScheduleServer::~FakeScheduleServer() { stop(); }

bool FakeScheduleServer::start() {
    for (const char* path : {kInstanceIdPath, kSchedulePath, kQueueExitPath})
        m_http.route("POST", path, [this](const http_peer::Request& request) { return answer(request); });
    return m_http.start(0);
}

void FakeScheduleServer::stop() {
    // Held requests wait inside answer() on m_released, so they are let go before HttpPeer is
    // stopped.
    release();
    m_http.stop();
}

void FakeScheduleServer::scriptSchedule(std::vector<http_peer::Reply> replies) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_schedule = std::move(replies);
    // Keeps the script non-empty. The position also returns to 0, since the old one could lie past
    // the end of a shorter script.
    if (m_schedule.empty()) m_schedule.push_back(errorReply(0, "ok"));
    m_scheduleNext = 0;
}

void FakeScheduleServer::queueThenAllocate(int rounds, const Allocation& allocation) {
    std::vector<http_peer::Reply> replies;
    // Three rounds give queue-token-1, -2 and -3 with index 3, 2 and 1, then the allocation, which
    // repeats as the last entry. With 0 rounds the allocation comes at once. No lock is taken
    // here, as scriptSchedule() takes the non-recursive m_lock itself.
    for (int i = 1; i <= rounds; ++i)
        replies.push_back(queueReply("queue-token-" + std::to_string(i), rounds - i + 1));
    replies.push_back(allocationReply(allocation));
    scriptSchedule(std::move(replies));
}

void FakeScheduleServer::setInstanceIdReply(http_peer::Reply reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_instanceId = std::move(reply);
    m_instanceIdSet = true;
}

void FakeScheduleServer::setQueueExitReply(http_peer::Reply reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queueExit = std::move(reply);
}

void FakeScheduleServer::stall(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stalled[path] = true;
}

void FakeScheduleServer::slow(const std::string& path, int delayMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_slowMs[path] = delayMs;
}

// Lifts the stall from every path and ends the waits in progress. Delays set by slow() stay in
// force for later requests. Waiters watch the counter rather than m_stalled, so stalling a path
// again straight away does not recapture the requests just released.
void FakeScheduleServer::release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stalled.clear();
    ++m_releases;
    m_released.notify_all();
}

// Records are added on arrival, before any hold or delay, so a stalled request already appears
// here.
std::vector<ReceivedRequest> FakeScheduleServer::received(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<ReceivedRequest> out;
    for (const ReceivedRequest& request : m_received)
        if (request.path == path) out.push_back(request);
    return out;
}

size_t FakeScheduleServer::arrived(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrived[path];
}

// Runs without m_lock, since besides the request it uses only the constant m_headerKey; parsing
// and decryption do not hold up other requests.
ReceivedRequest FakeScheduleServer::check(const http_peer::Request& request) const {
    ReceivedRequest out;
    out.path = request.path;
    out.body = request.body;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // takes the fault path below.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) {
        out.faults.push_back("body is not a JSON object");
        return out;
    }
    for (const auto& member : body.items()) {
        out.memberOrder.push_back(member.key());
        const Json& value = member.value();
        if (value.is_string()) {
            out.strings[member.key()] = value.get<std::string>();
        } else if (value.is_number_integer()) {
            out.numbers[member.key()] = value.get<int64_t>();
        } else {
            out.faults.push_back("member " + member.key() + " is neither a string nor an integer");
        }
        // A number under "timestamp" is stored in numbers and gets this fault; a member holding
        // true or null gets this one as well as the one above.
        if (member.key() == "queueable" ? !value.is_number_integer() : !value.is_string())
            out.faults.push_back("member " + member.key() + " has the wrong type");
    }

    // The parts are joined without separators: "s", "t", "d" and "9" sign as "std9" for a schedule
    // request and as "sd9" for a queue exit. A missing or non-string member counts as empty text.
    const std::string signedText =
        request.path == kSchedulePath
            ? out.text("session_key") + out.text("morva_token") + out.text("device_id") +
                  out.text("timestamp")
            : out.text("session_key") + out.text("device_id") + out.text("timestamp");
    if (request.path != kInstanceIdPath && out.text("signature") != md5Hex(signedText))
        out.faults.push_back("signature mismatch");

    if (request.path == kSchedulePath) {
        const std::string value = request.header(kClientHeaderName);
        std::string plain;
        if (!decryptHeader(value, m_headerKey, plain)) {
            out.faults.push_back("client header does not decrypt");
        } else {
            out.header = plain;
            const Json header = Json::parse(plain, nullptr, false);
            // The order of the tests matters: value() needs an object, and indexing a const object
            // requires the key to be present, hence contains() first.
            if (!header.is_object() || header.size() != 2 ||
                header.value("morva-feature-version", "") != "2" || !header.contains("morva-pay-channel") ||
                !header["morva-pay-channel"].is_string())
                out.faults.push_back("client header is not the expected object");
        }
    }
    return out;
}

void FakeScheduleServer::requireCredentials(const std::string& sessionKey, const std::string& launchToken) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_credentialsRequired = true;
    m_sessionKey = sessionKey;
    m_launchToken = launchToken;
}

http_peer::Reply FakeScheduleServer::answer(const http_peer::Request& request) {
    // Checked before locking, so that the slower work stays outside m_lock.
    ReceivedRequest checked = check(request);
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_arrived[request.path];
    m_received.push_back(std::move(checked));
    if (m_stalled[request.path]) {
        // The arrival count and this snapshot fall under one hold of the lock, so a test that sees
        // arrived() grow can call release() and be sure it reaches this request. The wait gives up
        // the lock, letting other requests proceed.
        const uint64_t seen = m_releases;
        m_released.wait(lock, [&] { return m_releases != seen; });
        // Released: the client has long given up; the reply goes nowhere.
        return http_peer::Reply(503, "");
    }
    auto slow = m_slowMs.find(request.path);
    if (slow != m_slowMs.end() && slow->second > 0) {
        // A slow service still answers as usual; stop() cuts the wait short.
        const uint64_t seen = m_releases;
        m_released.wait_for(lock, std::chrono::milliseconds(slow->second),
                            [&] { return m_releases != seen; });
    }
    if (request.path == kInstanceIdPath) {
        ++m_instanceIds;
        if (m_instanceIdSet) return m_instanceId;
        return http_peer::Reply(200, dumped(Json{{"code", 0},
                                                 {"message", "ok"},
                                                 {"instance_id", "inst-" + std::to_string(m_instanceIds)}}));
    }
    if (request.path == kQueueExitPath) return m_queueExit;
    // The session is compared before the signature, so a request failing both gets
    // kSessionRefused. Either refusal returns before the script position moves.
    if (m_credentialsRequired) {
        const ReceivedRequest& last = m_received.back();
        if (last.text("session_key") != m_sessionKey || last.text("morva_token") != m_launchToken)
            return errorReply(kSessionRefused, "session invalid");
        for (const std::string& fault : last.faults)
            if (fault == "signature mismatch") return errorReply(kSignatureRefused, "signature invalid");
    }
    const http_peer::Reply reply = m_schedule[m_scheduleNext];
    // The position stops at the last entry: a script of three replies is served as 0, 1, 2, 2 and
    // so on.
    if (m_scheduleNext + 1 < m_schedule.size()) ++m_scheduleNext;
    return reply;
}

}  // namespace schedule_peer
