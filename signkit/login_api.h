#pragma once

// The sign-in web API of the test account: the request texts it sends and
// what it reads of the replies. Pure functions; any thread.
//
// Values go into URLs percent-encoded and into bodies JSON-escaped, so a
// code, device id, version or session key with "&", "=", a quote or a
// backslash reaches the service as it is; plain values give the exact
// bytes the service has always received.

#include <cstddef>
#include <string>

namespace cg::client::user::login_api {

constexpr const char* kOauthPath = "/capi/login/v1/oauth";
constexpr const char* kSessionPath = "/capi/login/v1/session";
constexpr const char* kLogoutPath = "/capi/login/v1/logout";
constexpr const char* kJsonHeader = "Content-Type:application/json;charset=UTF-8";
// The "platform" member of the two bodies.
constexpr const char* kSessionPlatform = "-1";
constexpr const char* kLogoutPlatform = "0";

// The text as the inside of a JSON string: quote, backslash and control
// characters escaped, every other byte as it is.
std::string jsonEscape(const std::string& text);

// base + "/capi/login/v1/oauth?code=C&state=&device_id=D&device_type=0
// &platform=-1&client_version=V".
std::string oauthUrl(const std::string& base, const std::string& code, const std::string& deviceId,
                     const std::string& clientVersion);

// {"client_version":"V", "device_id":"D", "device_type":"0",
// "platform":"P", "session_key":"K"}
std::string sessionBody(const std::string& clientVersion, const std::string& deviceId, const char* platform,
                        const std::string& sessionKey);

// The reply of the code exchange. accepted: a JSON object with "code" 0,
// "message", "session_info" and a non-empty top-level "session_key".
struct OauthReply {
    bool accepted = false;
    int code = 0;  // the reply's "code" (0 without one), for the failure event
    std::string sessionKey;
};
OauthReply parseOauthReply(const char* body, size_t length);

enum class SessionStatus {
    kOk,
    kNotJson,          // not a JSON object
    kNoCodeOrMessage,  // "code" or "message" missing
    kRefused,          // "code" not 0
    kNoSession,        // "session_info" or the top-level "session_key" missing
};

// The reply of the session exchange, with the user's data when kOk.
struct SessionReply {
    SessionStatus status = SessionStatus::kNotJson;
    int code = 0;
    std::string message;
    std::string sessionKey;
    std::string userId;
    std::string gender;
    std::string headUrl;   // "figureurl"
    std::string nickname;  // "nick"
};
SessionReply parseSessionReply(const char* body, size_t length);

}  // namespace cg::client::user::login_api
