#pragma once

// What the ZK account reads of the web API's replies and of the SDK's
// user-info body. Pure functions; any thread. The JSON readers never fail
// on a wrong type: a missing or non-numeric integer reads as 0, a missing
// or non-text string as "".

#include <cstddef>
#include <string>

namespace cg::client::user::opensdk {

constexpr const char* kPrecodePath = "/capi/login/v1/precode";
constexpr const char* kZkOauthPath = "/capi/login/v1/oauth";

enum class ReplyStatus {
    kOk,
    kNotJson,          // no JSON object (also a null body)
    kNoCodeOrMessage,  // "code" or "message" missing
    kMissingFields,    // an exchange reply without session_info, session_key or morva_token
};

// "/capi/login/v1/precode": code, message, precode, optional time_consuming.
struct PrecodeReply {
    ReplyStatus status = ReplyStatus::kNotJson;
    int code = 0;
    std::string message;
    std::string precode;
    bool hasTimeConsuming = false;
    int timeConsumingMs = 0;
};
PrecodeReply parsePrecodeReply(const char* body, size_t length);

// "/capi/login/v1/oauth" of the ZK account: session_key and morva_token
// stand beside session_info, which holds userid.
struct ZkOauthReply {
    ReplyStatus status = ReplyStatus::kNotJson;
    int code = 0;
    std::string message;
    int timeConsumingMs = 0;
    std::string userId;
    std::string sessionKey;
    std::string morvaToken;
    // code 0 and all three texts non-empty.
    bool signedIn() const {
        return status == ReplyStatus::kOk && code == 0 && !userId.empty() && !sessionKey.empty() &&
               !morvaToken.empty();
    }
};
ZkOauthReply parseZkOauthReply(const char* body, size_t length);

// The SDK's user-info body: ret (0 = success), msg, gender, figureurl_zk_1,
// nickname.
struct ZkUserInfo {
    enum Status { kOk, kNotJson, kNoRetOrMsg, kRefused } status = kNotJson;
    bool isNull = true;      // kNotJson: the parser gave no value at all
    std::string parseError;  // kNotJson: the parser's message, if any
    int ret = 0;
    std::string msg;
    std::string gender;
    std::string headUrl;
    std::string nickname;
};
ZkUserInfo parseZkUserInfo(const std::string& body);

// base + "/capi/login/v1/oauth?code=<ctk>&openid=<openId>&state=0
// &device_id=<id>&device_type=0&platform=1&client_version=<v>&login_mode=2",
// ticket and open id percent-encoded.
std::string zkOauthUrl(const std::string& base, const std::string& ctk, const std::string& openId,
                       const std::string& deviceId, const std::string& clientVersion);

// base + "/capi/login/v1/precode?sn=<serial>&state=0&device_id=<id>
// &device_type=0&platform=2&client_version=<v>", the serial percent-encoded.
std::string precodeUrl(const std::string& base, const std::string& serial, const std::string& deviceId,
                       const std::string& clientVersion);

// The first four characters and "***", so a log line tells accounts apart
// without holding a whole id.
std::string maskedId(const std::string& id);

}  // namespace cg::client::user::opensdk
