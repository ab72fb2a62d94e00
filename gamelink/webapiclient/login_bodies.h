/*
 * Plain data holders for signing in: a request's fields are set before Serialize, and a reply's
 * are filled by Deserialize.
 */
#pragma once

// Bodies of the sign-in calls: the pre-code and the OAuth login.

#include "gamelink/webapiclient/json_serializer_base.h"

#include <cstdint>
#include <string>

namespace cg {
namespace client {
namespace webapi {

class LoginPrecodeRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    // Fields left unset are still sent, as empty strings.
    std::string sn;
    std::string deviceId;
    std::string clientVersion;
};

class LoginPrecodeResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    // Stays -1 until an integer code is read, so a reply that failed to parse is not mistaken for
    // code 0.
    int32_t code = -1;
    std::string message;
    std::string precode;
};

class OAuthLoginRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string code;
    std::string openId;
    std::string deviceId;
    std::string clientVersion;
};

class SessionInfo : public JSONResponseBase {
public:
    bool ReadFields() override;
    std::string userId;
    std::string openId;
};

class OAuthLoginResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string message;
    uint64_t timeConsuming = 0;
    std::string sessionKey;
    // Keeps its empty strings when "session_info" is missing or null, and the read then gives
    // false.
    SessionInfo sessionInfo;
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
