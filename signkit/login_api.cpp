/*
 * Builds the request URL and JSON body for signing in, and turns the service's replies into plain
 * structs. Both reply parsers start with parseObject and then check the members in order,
 * returning at the first one that fails; whatever was read by then stays in the struct and the
 * rest keeps its defaults. Nothing is kept between calls.
 */
#include "signkit/login_api.h"

#include "outside/corekit/json11.h"
#include "outside/corekit/string_convert.h"

#include <cstdio>

namespace cg::client::user::login_api {

namespace {

// The reply as a JSON object; null when it is none (the parser's error
// text set, or another kind of value).
json11::Json parseObject(const char* body, size_t length) {
    // Checked before the copy below, since building a std::string from a null pointer is
    // undefined. The copy takes exactly length bytes, so the body needs no terminator.
    if (body == nullptr) return json11::Json();
    std::string error;
    json11::Json value = json11::Json::parse(std::string(body, length), error);
    if (!error.empty() || !value.is_object()) return json11::Json();
    return value;
}

// json11 gives a null value for an unknown key, so a missing member and an explicit null both
// count as absent.
bool present(const json11::Json& object, const char* key) { return !object[key].is_null(); }

}  // namespace

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative and be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string oauthUrl(const std::string& base, const std::string& code, const std::string& deviceId,
                     const std::string& clientVersion) {
    return base + kOauthPath + "?code=" + corekit::UrlEncodeString(code) +
           "&state=" + "&device_id=" + corekit::UrlEncodeString(deviceId) + "&device_type=0" +
           "&platform=-1" + "&client_version=" + corekit::UrlEncodeString(clientVersion);
}

// The platform is inserted without escaping, so it must be non-null and plain, as the two platform
// constants are.
std::string sessionBody(const std::string& clientVersion, const std::string& deviceId, const char* platform,
                        const std::string& sessionKey) {
    return "{\"client_version\":\"" + jsonEscape(clientVersion) + "\", \"device_id\":\"" +
           jsonEscape(deviceId) + "\", \"device_type\":\"0\", \"platform\":\"" + platform +
           "\", \"session_key\":\"" + jsonEscape(sessionKey) + "\"}";
}

OauthReply parseOauthReply(const char* body, size_t length) {
    OauthReply reply;
    const json11::Json object = parseObject(body, length);
    if (object.is_null()) return reply;
    reply.code = object["code"].int_value();
    // A missing "code" also reads as 0, so its presence is tested separately; {"message":"x"} is
    // therefore not accepted.
    if (!present(object, "code") || !present(object, "message") || reply.code != 0) return reply;
    if (!present(object, "session_info") || !present(object, "session_key")) return reply;
    reply.sessionKey = object["session_key"].string_value();
    // A key that is empty or not a string reads as empty text and is not accepted, even though the
    // member is present.
    reply.accepted = !reply.sessionKey.empty();
    return reply;
}

SessionReply parseSessionReply(const char* body, size_t length) {
    SessionReply reply;
    const json11::Json object = parseObject(body, length);
    if (object.is_null()) {
        reply.status = SessionStatus::kNotJson;
        return reply;
    }
    if (!present(object, "code") || !present(object, "message")) {
        reply.status = SessionStatus::kNoCodeOrMessage;
        return reply;
    }
    reply.code = object["code"].int_value();
    reply.message = object["message"].string_value();
    // Code and message are already stored, so the caller has both for a refusal.
    if (reply.code != 0) {
        reply.status = SessionStatus::kRefused;
        return reply;
    }
    if (!present(object, "session_info") || !present(object, "session_key")) {
        reply.status = SessionStatus::kNoSession;
        return reply;
    }
    // Members missing from the user data, or not strings, come out as empty text and leave the
    // status at kOk. The session key is taken from the top level, not from here.
    const json11::Json info = object["session_info"];
    reply.status = SessionStatus::kOk;
    reply.sessionKey = object["session_key"].string_value();
    reply.userId = info["userid"].string_value();
    reply.gender = info["gender"].string_value();
    reply.headUrl = info["figureurl"].string_value();
    reply.nickname = info["nick"].string_value();
    return reply;
}

}  // namespace cg::client::user::login_api
