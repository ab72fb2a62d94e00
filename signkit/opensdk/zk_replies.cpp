/*
 * Turns JSON reply bodies into plain structs, builds the two request URLs whose replies it reads,
 * and shortens ids for display. The parsers report failure through a status in the struct instead
 * of throwing, and return at the first failed check, so later fields keep their defaults. Nothing
 * is shared between calls.
 */
#include "signkit/opensdk/zk_replies.h"

#include "outside/corekit/json11.h"
#include "outside/corekit/string_convert.h"

namespace cg::client::user::opensdk {

namespace {

// Collapses null input, malformed JSON and non-object JSON such as [1] into a null value, so
// callers need a single is_object() test. The explicit length means the body need not end in a
// zero byte.
json11::Json parseObject(const char* body, size_t length, std::string* error = nullptr) {
    if (body == nullptr) return json11::Json();
    std::string err;
    json11::Json value = json11::Json::parse(std::string(body, length), err);
    if (error != nullptr) *error = err;
    if (!err.empty() || !value.is_object()) return json11::Json();
    return value;
}

// json11 yields null for a missing key, so {"code":null} and {} both count as absent, while 0 and
// "" count as present.
bool present(const json11::Json& object, const char* key) { return !object[key].is_null(); }

}  // namespace

PrecodeReply parsePrecodeReply(const char* body, size_t length) {
    PrecodeReply reply;
    const json11::Json object = parseObject(body, length);
    if (!object.is_object()) return reply;
    if (!present(object, "code") || !present(object, "message")) {
        reply.status = ReplyStatus::kNoCodeOrMessage;
        return reply;
    }
    reply.status = ReplyStatus::kOk;
    // Recorded separately because int_value() gives 0 both for a missing number and for a real 0.
    reply.hasTimeConsuming = present(object, "time_consuming");
    reply.timeConsumingMs = object["time_consuming"].int_value();
    reply.code = object["code"].int_value();
    reply.message = object["message"].string_value();
    reply.precode = object["precode"].string_value();
    return reply;
}

ZkOauthReply parseZkOauthReply(const char* body, size_t length) {
    ZkOauthReply reply;
    const json11::Json object = parseObject(body, length);
    if (!object.is_object()) return reply;
    if (!present(object, "code") || !present(object, "message")) {
        reply.status = ReplyStatus::kNoCodeOrMessage;
        return reply;
    }
    // Filled before the token checks, so a reply with code and message but no session_key ends as
    // kMissingFields with its code and message still readable.
    reply.timeConsumingMs = object["time_consuming"].int_value();
    reply.code = object["code"].int_value();
    reply.message = object["message"].string_value();
    if (!present(object, "session_info") || !present(object, "session_key") ||
        !present(object, "morva_token")) {
        reply.status = ReplyStatus::kMissingFields;
        return reply;
    }
    reply.status = ReplyStatus::kOk;
    reply.userId = object["session_info"]["userid"].string_value();
    reply.sessionKey = object["session_key"].string_value();
    reply.morvaToken = object["morva_token"].string_value();
    return reply;
}

ZkUserInfo parseZkUserInfo(const std::string& body) {
    ZkUserInfo info;
    std::string err;
    const json11::Json value = json11::Json::parse(body, err);
    // Taken before the error check: json11 returns null on a parse failure, so isNull is true for
    // malformed text as well as a literal null; parseError tells them apart.
    info.isNull = value.is_null();
    if (!err.empty() || !value.is_object()) {
        info.parseError = err;
        return info;
    }
    if (!present(value, "ret") || !present(value, "msg")) {
        info.status = ZkUserInfo::kNoRetOrMsg;
        return info;
    }
    info.ret = value["ret"].int_value();
    info.msg = value["msg"].string_value();
    // A nonzero ret keeps ret and msg for the caller but leaves the profile fields unread.
    if (info.ret != 0) {
        info.status = ZkUserInfo::kRefused;
        return info;
    }
    info.status = ZkUserInfo::kOk;
    info.gender = value["gender"].string_value();
    info.headUrl = value["figureurl_zk_1"].string_value();
    info.nickname = value["nickname"].string_value();
    return info;
}

std::string zkOauthUrl(const std::string& base, const std::string& ctk, const std::string& openId,
                       const std::string& deviceId, const std::string& clientVersion) {
    // Only ctk and openId are escaped here; deviceId and clientVersion are inserted as given, so
    // they must need no escaping.
    return base + kZkOauthPath + "?code=" + corekit::UrlEncodeString(ctk) +
           "&openid=" + corekit::UrlEncodeString(openId) + "&state=0&device_id=" + deviceId +
           "&device_type=0&platform=1&client_version=" + clientVersion + "&login_mode=2";
}

std::string precodeUrl(const std::string& base, const std::string& serial, const std::string& deviceId,
                       const std::string& clientVersion) {
    return base + kPrecodePath + "?sn=" + corekit::UrlEncodeString(serial) +
           "&state=0&device_id=" + deviceId + "&device_type=0&platform=2&client_version=" + clientVersion;
}

std::string maskedId(const std::string& id) {
    // A prefix of four bytes would reveal a short id whole: "abcd" becomes "***", "abcde" becomes
    // "abcd***".
    if (id.size() <= 4) return "***";
    return id.substr(0, 4) + "***";
}

}  // namespace cg::client::user::opensdk
