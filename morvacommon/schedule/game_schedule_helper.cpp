/*
 * Builds, signs and posts the JSON requests of a scheduling client, then turns the replies into
 * result fields, error codes and analytics events. A schedule request checks its client header,
 * applies for an instance id and sends that id along with the signed body. The raw answer goes
 * back to the caller, who hands it to the parser in a separate call, so the network step and the
 * reading step fail with different codes. The helpers in the unnamed namespace hold no state, and
 * the methods share just the services table, so one call leaves nothing behind in the object for
 * the next.
 */
#include "morvacommon/schedule/game_schedule_helper.h"

#include "gamelink/base/time.h"
#include "gamelink/base/uuid.h"
#include "gamelink/base/version.h"
#include "gamelink/env/info.h"
#include "gamelink/game/crypto/cg_aes.h"
#include "gamelink/report/events/lumeta_report.h"
#include "gamelink/report/report_log.h"
#include "gamelink/util/md5.h"
#include "morvacommon/net/host_port.h"
#include "morvacommon/player_errors.h"
#include "morvacommon/setting/settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/base64.h"
#include "outside/corekit/corekit_errors.h"
#include "outside/corekit/http.h"
#include "outside/corekit/json11.h"
#include "outside/corekit/network_state.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace {

using cg::client::player::kModuleLaunch;
using json11::Json;

constexpr const char* kJsonContentType = "Content-Type:application/json;charset=UTF-8";
constexpr int kConnectTimeoutS = 2;
constexpr int kRequestTimeoutS = 10;
// Answer bytes copied into a log line or a failure message.
constexpr size_t kQuotedAnswerMaxBytes = 512;

using SteadyClock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a request cannot make a
// duration negative or too long. The result keeps fractions of a millisecond.
double elapsedMs(SteadyClock::time_point since) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - since).count();
}

// Building a std::string from a null pointer is undefined, so C strings from the client core pass
// through here and null becomes "".
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// The first bytes of a peer's text, never ending inside a UTF-8 sequence.
std::string quoted(const std::string& answer) {
    if (answer.size() <= kQuotedAnswerMaxBytes) return answer;
    // answer[end] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
    // would split a character, so it moves back. With a three-byte character at 511 to 513, byte
    // 512 is a continuation byte and byte 511 is not, so 511 bytes are kept.
    size_t end = kQuotedAnswerMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80) --end;
    return answer.substr(0, end);
}

// A `code` member: an integral number in the int range, or a text of
// decimal digits that fits one. Anything else is no code at all: a service
// that sends "x" or 1.5 has not said success.
std::optional<int> readCode(const Json& value) {
    if (value.is_number()) {
        const double number = value.number_value();
        // The range is tested before the cast because converting a double outside the int range is
        // undefined. 3.0 passes as 3, 1.5 differs from its floor and is refused, and -1 is a valid
        // code in number form.
        if (!std::isfinite(number) || number != std::floor(number) || number < INT_MIN || number > INT_MAX)
            return std::nullopt;
        return static_cast<int>(number);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& digits = value.string_value();
    if (digits.empty()) return std::nullopt;
    // Wider than int, so that one digit too many can be seen before it overflows. "2147483648"
    // reaches 214748364, then 2147483648, which is over INT_MAX and gives no code. Leading zeros
    // are accepted: "007" is 7.
    long long number = 0;
    for (const char c : digits) {
        // A sign counts as a non-digit, so the text "-1" is no code although the number -1 is one.
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
        if (number > INT_MAX) return std::nullopt;
    }
    return static_cast<int>(number);
}

// Looks the key up at each call, so a changed setting takes effect with the next request. The
// default stands in when there is no storage, no stored value or an empty one.
std::string headerKey() {
    std::string key;
    if (auto* storage = cg::sys::config::StorageFactory::instance())
        storage->getString(GameScheduleHelper::kHeaderKeySetting, &key);
    return key.empty() ? std::string(GameScheduleHelper::kHeaderKeyDefault) : key;
}

// AES (the service shares the key and the fixed vector) then Base64; "" when
// either step fails, and the request goes out with an empty header.
std::string encryptClientHeader(const std::string& header) {
    if (header.empty()) return std::string();
    // Kept in a local because Init receives a bare pointer into it; the text stays in place until
    // the function returns.
    const std::string key = headerKey();
    cg::client::game::CGAes aes;
    aes.Init(reinterpret_cast<const unsigned char*>(key.c_str()));
    std::vector<unsigned char> cipher(header.size());
    unsigned cipherLength = 0;
    const bool encrypted = aes.EncryptAes(reinterpret_cast<const unsigned char*>(header.data()),
                                          static_cast<unsigned>(header.size()), cipher.data(), cipherLength);
    aes.Uninit();
    // A length of 0 or one beyond the buffer counts as a failure, so the Base64 step reads nothing
    // outside `cipher`.
    if (!encrypted || cipherLength == 0 || cipherLength > cipher.size()) return std::string();
    // Base64 writes four characters for each started group of three bytes, and one byte is added
    // on top. For 64 cipher bytes that is 4 * (66 / 3) + 1 = 89; for 765 it is 4 * (767 / 3) + 1 =
    // 1021.
    std::vector<char> encoded(4 * ((cipherLength + 2) / 3) + 1, 0);
    // Carries the capacity into the encoder and the written length out of it. The string returned
    // below is cut to that length, so the spare zero bytes stay out of the header.
    unsigned encodedLength = static_cast<unsigned>(encoded.size());
    if (corekit::base64_encode(cipher.data(), cipherLength, encoded.data(), &encodedLength) !=
        corekit::kBase64Ok)
        return std::string();
    return std::string(encoded.data(), encodedLength);
}

// The separator goes between parts, not after the last: "a" and "b" with "," give "a,b", and an
// empty list gives "". The order of the parts is kept.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A caller that passes no handle cannot cancel, so null reads as not cancelled.
bool isCancelled(const corekit::HttpCancel* cancel) { return cancel != nullptr && cancel->cancelled(); }

// The client core's machine facts a request carries, copied at once.
struct RequestFacts {
    bool available = false;  // false: the client core gave no IInfo
    std::string processId;
    int deviceType = 0;
    int netType = 0;
    int osType = 0;
};

// Without an IInfo the numbers stay 0 and the process id "". GetInstanceId gives up in that case,
// while requestSchedule sends these defaults.
RequestFacts requestFacts() {
    RequestFacts facts;
    auto* info = cg::client::env::InfoFactory::instance();
    if (info == nullptr) return facts;
    facts.available = true;
    facts.processId = text(info->getProcessId());
    facts.deviceType = info->getDeviceType();
    facts.netType = info->getNetType();
    facts.osType = info->getOsType();
    return facts;
}

}  // namespace

GameScheduleHelper::GameScheduleHelper(ScheduleServices services) : m_services(std::move(services)) {}

GameScheduleHelper::~GameScheduleHelper() = default;

// Posts one request and reads its answer with readInstanceIdAnswer. A cancel is looked at first,
// then the transport, then the content. Each exit after the post frees the response once.
std::string GameScheduleHelper::GetInstanceId(const morva::platform::LaunchCredentials& credentials,
                                              const std::string& gameId, corekit::HttpCancel* cancel) {
    static constexpr const char* kFunction = "GameScheduleHelper::GetInstanceId";
    const RequestFacts facts = requestFacts();
    // The request id below contains the OS type, so no request is made when the machine facts are
    // unavailable.
    if (!facts.available) return std::string();

    char uuid[64] = {0};
    uuid_get(uuid);
    // Device, user, game and OS type are the same for repeated launches of one game; the time and
    // the uuid make each application's id differ from the last.
    const std::string requestId = credentials.deviceId + credentials.userId + gameId +
                                  std::to_string(facts.osType) + std::to_string(time_ms()) + uuid;
    const std::string body =
        Json(Json::object{{"request_id", requestId}, {"morva_token", credentials.morvaToken}}).dump();
    const std::string url = m_services.settings->getScheduleApi().toStdString() + kInstanceIdPath;

    const SteadyClock::time_point started = SteadyClock::now();
    corekit::HttpCallOptions options;
    options.cancel = cancel;
    char* response = nullptr;
    int responseLength = 0;
    int errorCode = 0;
    // Two conditions must hold: the call returned true and it left kHttpOk in errorCode. The other
    // two requests judge success the same way.
    const bool sent =
        corekit::CGHttpRequestPost(url.c_str(), kJsonContentType, body.data(),
                                   static_cast<unsigned>(body.size()), &response, responseLength, errorCode,
                                   true, kConnectTimeoutS, kRequestTimeoutS, options) &&
        errorCode == corekit::kHttpOk;
    // Tested before `sent`, because an abandoned transfer also looks like a failed one and would
    // otherwise be reported as an error of the service.
    if (isCancelled(cancel)) {
        corekit::CGHttpFree(response);
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]instance id request cancelled");
        return std::string();
    }
    if (!sent) {
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]http request instance id failed,  url : %s, err=%d", url.c_str(), errorCode);
    }
    report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
               "[schedule]performance. instance id queue. result=%d, time cost=%.2f", sent ? 1 : 0,
               elapsedMs(started));
    // A successful call that delivered no body is treated as a failed request too, since there is
    // no id to read. The reported errorCode is then kHttpOk.
    if (!sent || response == nullptr) {
        corekit::CGHttpFree(response);
        m_services.reportError(kModuleLaunch, cg::client::player::kInstanceIdRequestFailed, errorCode,
                               "request instance id failed.");
        return std::string();
    }

    // Copied by length, so the text needs no terminator, and before the free below, after which
    // `response` must not be touched.
    const std::string answer(response, static_cast<size_t>(responseLength));
    corekit::CGHttpFree(response);
    const InstanceIdAnswer read = readInstanceIdAnswer(answer);
    if (!read.ok) {
        report_log(REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__,
                   "parse instance id response json failed: %s", quoted(answer).c_str());
        // The log gets the start of the raw answer, while the error report gets the parsed
        // message: the service's own text for a refusal, a fixed text for an unusable answer.
        m_services.reportError(kModuleLaunch, cg::client::player::kInstanceIdAnswerBad, read.subCode,
                               read.message);
        return std::string();
    }
    return read.instanceId;
}

// Needs no services, so it can be called on a plain string. A code of "0" with a message and
// instance_id "a1" gives ok and "a1"; code 7 with message "busy" gives not ok, subCode 7 and
// "busy".
GameScheduleHelper::InstanceIdAnswer GameScheduleHelper::readInstanceIdAnswer(const std::string& answer) {
    InstanceIdAnswer read;
    std::string parseError;
    const Json document = Json::parse(answer, parseError);
    // Safe to do before the parse error is looked at: json11 returns a null value for a failed
    // parse, and a member of a null value is null again, which readCode turns into no code.
    const std::optional<int> code = readCode(document["code"]);
    // `message` must be present even on success, but may be empty, because only null is refused.
    if (!parseError.empty() || !document.is_object() || document["message"].is_null() || !code) {
        read.message = "parse instance id response failed.";
        return read;
    }
    if (*code != 0) {
        read.subCode = *code;
        read.message = quoted(document["message"].string_value());
        return read;
    }
    read.ok = true;
    read.instanceId = document["instance_id"].string_value();
    return read;
}

// Works in a fixed order: size check of the client header, instance id, body, post. Cancelling is
// checked after both network calls, and `answer` is written only once the post has succeeded.
bool GameScheduleHelper::requestSchedule(const ScheduleRequest& request, std::string& instanceId,
                                         std::string& answer, int& errorCode, corekit::HttpCancel* cancel) {
    static constexpr const char* kFunction = "GameScheduleHelper::requestSchedule";
    const morva::platform::LaunchCredentials& credentials = request.credentials;
    const std::string& gameId = request.gameId;
    // Taken once, so that the `timestamp` member and the signature use the same text. A second
    // reading of the clock could differ and the two would no longer match.
    const std::string timestamp = std::to_string(time_ms());
    errorCode = 0;

    // The header first: one the service would refuse sends nothing at all,
    // not even the instance id request.
    const std::string header =
        Json(Json::object{{"morva-feature-version", "2"}, {"morva-pay-channel", credentials.payChannel}})
            .dump();
    // Counts the JSON text, not its encrypted form. Exactly 765 bytes still pass. On refusal
    // errorCode keeps the 0 set above, which tells the caller that no transfer was tried.
    if (header.size() > kMaxClientHeaderBytes) {
        // GetInstanceId has not run yet, so an id left in the caller's string from an earlier
        // request is cleared here.
        instanceId.clear();
        report_log(
            REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__,
            "[schedule]client header of %zu bytes is over %zu (pay channel too long), request not sent",
            header.size(), kMaxClientHeaderBytes);
        reportScheduleEvent(gameId, cg::client::player::kScheduleRequestFailed);
        return false;
    }
    const std::string encryptedHeader = encryptClientHeader(header);

    instanceId = GetInstanceId(credentials, gameId, cancel);
    // GetInstanceId returns "" for a cancel and for a failure alike. The handle tells them apart:
    // a cancel ends the request here, a failure goes on with an empty `thread_id`.
    if (isCancelled(cancel)) {
        errorCode = corekit::kHttpErrCancelled;
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]schedule request cancelled");
        return false;
    }

    const std::string url = m_services.settings->getScheduleApi().toStdString() + kSchedulePath;
    const RequestFacts facts = requestFacts();
    const std::string& sessionKey = credentials.sessionKey;
    const std::string& morvaToken = credentials.morvaToken;
    // The signature covers session key, launch token, device id and timestamp, joined in this
    // order with no separator; another order gives another digest. Device and net type travel as
    // text, unlike `queueable`, which is added later as a number.
    Json::object body{
        {"client_version", text(version_number_get())},
        {"device_id", credentials.deviceId},
        {"device_type", std::to_string(facts.deviceType)},
        {"net_type", std::to_string(facts.netType)},
        {"client_type", "0"},
        {"cgs_zone", joined(request.zones, ",")},
        {"session_key", sessionKey},
        {"game_id", gameId},
        {"timestamp", timestamp},
        {"signature", generateSignature(sessionKey + morvaToken + credentials.deviceId + timestamp)},
        {"process_id", facts.processId},
        {"thread_id", instanceId},
        {"morva_token", morvaToken},
    };
    // Both optional members are left out when empty instead of being sent as "".
    if (!request.gameZoneId.empty()) body["game_zone_id"] = request.gameZoneId;
    if (!request.mbaSig.empty()) body["mba_sig"] = request.mbaSig;
    // Stays 1 for a renewal and for a plain first request. Naming a particular game server or
    // proxy below sets it to 0; a GPU choice leaves it alone.
    int queueable = 1;
    if (!request.queueToken.empty()) {
        // A queue place is renewed as it was granted: no test override.
        body["queue_token"] = request.queueToken;
    } else {
        Settings& settings = *m_services.settings;
        const std::string cgs = settings.getCgsIp().toStdString();
        if (!cgs.empty()) {
            body["cgs"] = cgs;
            queueable = 0;
            report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]client special cgs ip : %s",
                       cgs.c_str());
        }
        const std::string proxyIp = settings.getProxyIp().toStdString();
        const int proxyPort = settings.getProxyPort();
        // The proxy override needs an address and a port from 1 to 65535. If either is missing or
        // out of range, the request goes out without it and stays queueable.
        if (!proxyIp.empty() && proxyPort > 0 && proxyPort <= 65535) {
            body["proxy"] = proxyIp + ":" + std::to_string(proxyPort);
            queueable = 0;
            report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                       "[schedule]client special proxy ip : %s, proxy port : %d", proxyIp.c_str(), proxyPort);
        }
        const std::string gpu = settings.getGpu().toStdString();
        if (!gpu.empty()) {
            body["gpu"] = gpu;
            report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]client special gpu : %s",
                       gpu.c_str());
        }
    }
    // Set last, once the overrides have had their say, and before the body is turned into text.
    body["queueable"] = queueable;
    const std::string bodyText = Json(body).dump();
    const std::map<std::string, std::string> headers{{kClientHeaderName, encryptedHeader}};

    // Started here, so the logged time covers the schedule post without the instance id request
    // before it.
    const SteadyClock::time_point started = SteadyClock::now();
    corekit::HttpCallOptions options;
    options.cancel = cancel;
    char* response = nullptr;
    int responseLength = 0;
    const bool sent = corekit::CGHttpRequestPostWithHeader(url.c_str(), kJsonContentType, bodyText.data(),
                                                           static_cast<unsigned>(bodyText.size()), headers,
                                                           &response, responseLength, errorCode, true,
                                                           kConnectTimeoutS, kRequestTimeoutS, options) &&
                      errorCode == corekit::kHttpOk;
    if (isCancelled(cancel)) {
        // Stopped or restarted meanwhile: whatever came back is no longer wanted.
        corekit::CGHttpFree(response);
        // Overwrites whatever the transfer left, even kHttpOk, so the caller can recognise a
        // cancel by this code alone.
        errorCode = corekit::kHttpErrCancelled;
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]schedule request cancelled, answer dropped");
        return false;
    }
    // A failed transfer leaves `answer` as it was. A successful one without a body empties it and
    // still returns true; parseScheduleResult then refuses the empty text as bad JSON.
    if (!sent) {
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]http request failed,  url : %s, err=%d", url.c_str(), errorCode);
    } else if (response != nullptr) {
        answer.assign(response, static_cast<size_t>(responseLength));
    } else {
        answer.clear();
    }
    corekit::CGHttpFree(response);
    report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
               "[schedule]performance. schedule game. result=%d, time cost=%f", sent ? 1 : 0,
               elapsedMs(started));
    // Success sends no event from here, because parsing the answer sends one. A caller that skips
    // the parse leaves the request without an event.
    if (!sent) reportScheduleEvent(gameId, cg::client::player::kScheduleRequestFailed);
    return sent;
}

// The work sits in a lambda that is run on the spot, so that each of its returns, good or bad,
// still passes the timing log and the single event at the end.
bool GameScheduleHelper::parseScheduleResult(const std::string& gameId, const std::string& answer, int& code,
                                             int& subCode, std::string& message, ScheduleResult& result) {
    static constexpr const char* kFunction = "GameScheduleHelper::parseScheduleResult";
    const SteadyClock::time_point started = SteadyClock::now();
    int eventCode = 0;
    // Fills the three failure outputs and the event code together and returns false, so a failing
    // branch can end with `return fail(...)`. It leaves `result` alone.
    const auto fail = [&](int failCode, int failSubCode, std::string failMessage) {
        code = failCode;
        subCode = failSubCode;
        message = std::move(failMessage);
        eventCode = failCode;
        return false;
    };

    const bool parsed = [&] {
        std::string parseError;
        const Json document = Json::parse(answer, parseError);
        if (!parseError.empty() || !document.is_object()) {
            report_log(REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__,
                       "[schedule]request game resource failed, parse json error");
            return fail(cg::client::player::kScheduleBadAnswer, 0,
                        "parse json failed, json " + quoted(answer));
        }
        const std::optional<int> answerCode = readCode(document["code"]);
        if (document["code"].is_null() || document["message"].is_null() || !answerCode) {
            static constexpr const char* kMalformed =
                "request game resource failed, json has no code or no message";
            report_log(REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__, "[schedule]%s", kMalformed);
            return fail(cg::client::player::kScheduleAnswerMalformed, 0, kMalformed);
        }
        const std::string answerMessage = document["message"].string_value();
        const Json allocation = document["allocate_result"];
        // Covers a refusal and a success code without an allocation. The sub-code is the service's
        // own code, so the second case reports 0: code 0 with no allocate_result ends as
        // kScheduleRefused with sub-code 0.
        if (*answerCode != 0 || allocation.is_null()) {
            report_log(REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__,
                       "[schedule]request game resource failed, code : %d, result : %s, ret_msg: %s",
                       *answerCode, quoted(allocation.string_value()).c_str(), quoted(answerMessage).c_str());
            return fail(cg::client::player::kScheduleRefused, *answerCode,
                        "request game resource failed, ret_msg: " + quoted(answerMessage));
        }

        // A member of another type reads as "" (an allocate_result that is
        // no object as an empty one).
        const std::string proxy = allocation["proxy"].string_value();
        // Both stay empty when the answer names no proxy, which is no error. A proxy that is
        // present but cannot be read fails the whole answer, before `result` is touched.
        std::string proxyIp, proxyPort;
        if (!proxy.empty()) {
            const std::optional<morva::HostPort> address = morva::parseHostPort(proxy);
            if (!address) {
                report_log(REPORT_LOG_ERROR, __FILE__, kFunction, __LINE__,
                           "[schedule]request game resource failed, proxy \"%s\" has no valid port",
                           quoted(proxy).c_str());
                return fail(cg::client::player::kScheduleBadAnswer, 0,
                            "request game resource failed, bad proxy " + quoted(proxy));
            }
            proxyIp = address->host;
            proxyPort = std::to_string(address->port);
        }
        // Empty unless the list names them. A missing `resources` gives a null first element, so
        // the loop does not run.
        std::string cpus, gpus;
        const Json resources = allocation["resources"];
        // json11 tells an element past the end from a null one in no way; a
        // null element is no {name, value} pair either, so it ends the list.
        for (size_t i = 0; !resources[i].is_null(); ++i) {
            const Json entry = resources[i];
            const std::string name = entry["name"].string_value();
            // Other names are skipped, and a later entry of the same name replaces an earlier one.
            // The value must be text: "8" is taken, the number 8 reads as "".
            if (name == "cpu") cpus = entry["value"].string_value();
            if (name == "gpu") gpus = entry["value"].string_value();
        }
        // Built completely before `result` is changed. QUEUE_INDEX goes from number to text, so
        // index 3 becomes "3", and a missing or non-numeric index becomes "0".
        const ScheduleResult fields{
            {ZONE, allocation["zone"].string_value()},
            {PROXY_IP, proxyIp},
            {PROXY_PORT, proxyPort},
            {CGS_IP, allocation["cgs"].string_value()},
            {CPUS, cpus},
            {GPUS, gpus},
            {QUEUE_TOKEN, allocation["token"].string_value()},
            {QUEUE_INDEX, std::to_string(allocation["index"].int_value())},
            {PROXY_VERSION, allocation["proxy_version"].string_value()},
            {CGS_VERSION, allocation["cgs_version"].string_value()},
            {GPU_DRIVER_VERSION, allocation["display_adapter_driver_version"].string_value()},
            {RES_TOKEN, allocation["res_token"].string_value()},
        };
        // The pointer refers into `fields`, which is const and outlives the log calls below. at()
        // finds its key because the table above has an entry for each key asked for.
        const auto field = [&](int key) { return fields.at(key).c_str(); };
        // These lines show what this answer said, even where `result` keeps an older value. The
        // queue and resource tokens are left out on purpose, being secrets; keep them out when
        // adding lines.
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]*********schedule game ret begin*********");
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]zone        : %s", field(ZONE));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]proxy ip    : %s",
                   quoted(proxy).c_str());
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]proxy port  : %s",
                   field(PROXY_PORT));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]proxy ver   : %s",
                   field(PROXY_VERSION));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]cgs ip      : %s",
                   field(CGS_IP));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]cgs ver     : %s",
                   field(CGS_VERSION));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]cpus        : %s", field(CPUS));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]gpus        : %s", field(GPUS));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__, "[schedule]queue_index        : %s",
                   field(QUEUE_INDEX));
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]**********schedule game ret end**********");
        for (const auto& entry : fields) result.insert(entry);
        // Given `result` and not `fields`, so where the caller's map already held a key, the
        // report header gets that kept value.
        reportServerInfo(result);
        return true;
    }();

    report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
               "[schedule]performance. parse schedule result. time cost=%f.", elapsedMs(started));
    // Carries 0 after success, otherwise the code that `fail` stored.
    reportScheduleEvent(gameId, eventCode);
    return parsed;
}

// Sends one signed post and judges it by the transport alone. There is no separate check for a
// cancel, so an abandoned call takes the same path as a failed one.
bool GameScheduleHelper::requestCancelQueue(const morva::platform::LaunchCredentials& credentials,
                                            const std::string& zone, const std::string& gameId,
                                            const std::string& queueToken, int& errorCode,
                                            corekit::HttpCancel* cancel) {
    static constexpr const char* kFunction = "GameScheduleHelper::requestCancelQueue";
    const std::string url = m_services.settings->getScheduleApi().toStdString() + kQueueExitPath;
    const std::string timestamp = std::to_string(corekit::CGGetCurrentUTCMSec());
    const std::string& sessionKey = credentials.sessionKey;
    // This body carries no launch token, and the signature leaves it out as well: session key,
    // device id, timestamp. The signed text therefore differs from that of a schedule request.
    const std::string body =
        Json(Json::object{
                 {"client_version", text(version_number_get())},
                 {"device_id", credentials.deviceId},
                 {"cgs_zone", zone},
                 {"session_key", sessionKey},
                 {"game_id", gameId},
                 {"timestamp", timestamp},
                 {"signature", generateSignature(sessionKey + credentials.deviceId + timestamp)},
                 {"queue_token", queueToken},
             })
            .dump();

    const SteadyClock::time_point started = SteadyClock::now();
    corekit::HttpCallOptions options;
    // The reply is dropped unread, so its size is bounded with the limit meant for ignored
    // replies.
    options.maxReplyBytes = corekit::kHttpIgnoredReplyMaxBytes;
    options.cancel = cancel;
    char* response = nullptr;
    int responseLength = 0;
    errorCode = 0;
    const bool sent =
        corekit::CGHttpRequestPost(url.c_str(), kJsonContentType, body.data(),
                                   static_cast<unsigned>(body.size()), &response, responseLength, errorCode,
                                   true, kConnectTimeoutS, kRequestTimeoutS, options) &&
        errorCode == corekit::kHttpOk;
    // Freed at once, whatever the outcome. A refusal written inside the reply body goes unnoticed
    // here.
    corekit::CGHttpFree(response);
    if (!sent) {
        report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
                   "[schedule]http request failed,  url : %s, err=%d", url.c_str(), errorCode);
    }
    report_log(REPORT_LOG_INFO, __FILE__, kFunction, __LINE__,
               "[schedule]performance. cancel queue. result=%d, time cost=%f", sent ? 1 : 0,
               elapsedMs(started));
    if (!sent) {
        // Reported here and not left to the caller, unlike a failed schedule request.
        m_services.reportError(kModuleLaunch, cg::client::player::kScheduleQueueExitFailed, errorCode,
                               "request queue exit failed.");
    }
    return sent;
}

std::string GameScheduleHelper::generateSignature(const std::string& signedText) {
    // md5_buffer takes its length as an int, so a longer text is refused before the cast could
    // change its value.
    if (signedText.empty() || signedText.size() > static_cast<size_t>(INT_MAX)) return std::string();
    // An MD5 in hexadecimal has 32 characters, so 64 bytes leave room for the terminator that the
    // std::string built below relies on.
    char digest[64] = {0};
    if (md5_buffer(signedText.data(), static_cast<int>(signedText.size()), digest, sizeof digest) != 0) {
        report_log(REPORT_LOG_INFO, __FILE__, "GameScheduleHelper::generateSignature", __LINE__,
                   "md5_buffer failed");
        // The callers do not test for "": after a failed digest the request still goes out, with
        // an empty signature.
        return std::string();
    }
    return std::string(digest);
}

void GameScheduleHelper::reportServerInfo(const ScheduleResult& result) {
    // Pairs result keys with the names they carry in reports. Tokens have no place in this table,
    // since its values leave with analytics data.
    static const std::pair<int, const char*> kHeaderFields[] = {
        {PROXY_IP, "morva_proxy_ip"},   {PROXY_VERSION, "morva_proxy_ver"},        {CGS_IP, "morva_cgs_ip"},
        {CGS_VERSION, "morva_cgs_ver"}, {GPU_DRIVER_VERSION, "morva_gpu_drv_ver"},
    };
    for (const auto& field : kHeaderFields) {
        const auto found = result.find(field.first);
        // A key absent from the map is skipped, leaving both receivers untouched for it. A key
        // with an empty value, such as the proxy address of an answer without a proxy, is still
        // handed over.
        if (found == result.end()) continue;
        m_services.report->setCommonHeader(field.second, found->second);
        m_services.addExtraInfo(field.second, found->second);
    }
}

// Called by requestSchedule when sending fails and by parseScheduleResult once per parse; the last
// argument of the event is left empty.
void GameScheduleHelper::reportScheduleEvent(const std::string& gameId, int code) {
    m_services.report->reportCommon(kScheduleEventId, code, gameId, std::string());
}
