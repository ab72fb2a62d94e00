/*
 * Maps the sign-in bodies to their JSON member names and fills in the constants that callers
 * cannot set.
 */
#include "gamelink/webapiclient/login_bodies.h"

namespace cg {
namespace client {
namespace webapi {

void LoginPrecodeRequest::WriteFields() {
    SetString("sn", sn);
    SetInt("state", 0);
    SetString("device_id", deviceId);
    SetInt("device_type", 0);
    SetInt("platform", 2);
    SetString("client_version", clientVersion);
}

bool LoginPrecodeResponse::ReadFields() {
    // The &= below does not short-circuit, so later members are read even after a failure:
    // {"code":5} gives false but leaves code at 5.
    bool ok = GetInt("code", code);
    ok &= GetString("message", message);
    ok &= GetString("precode", precode);
    return ok;
}

void OAuthLoginRequest::WriteFields() {
    SetString("code", code);
    SetString("openid", openId);
    SetString("device_id", deviceId);
    SetString("client_version", clientVersion);
    SetInt("login_mode", 2);
    SetInt("state", 0);
    SetInt("device_type", 0);
    SetInt("platform", 1);
}

bool SessionInfo::ReadFields() {
    bool ok = GetString("userid", userId);
    ok &= GetString("openid", openId);
    return ok;
}

bool OAuthLoginResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("message", message);
    ok &= GetInt64("time_consuming", timeConsuming);
    ok &= GetString("session_key", sessionKey);
    // Any object passes, even one without "userid", so a true result can come with an empty
    // userId.
    ok &= GetObject("session_info", sessionInfo);
    return ok;
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
