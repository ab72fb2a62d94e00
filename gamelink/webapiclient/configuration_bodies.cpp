/*
 * Maps the configuration calls' bodies between C++ fields and JSON member names. Each ReadFields
 * goes through all its members even after one has failed, because &= does not short-circuit, so
 * the fields that can be read are filled although the result is false.
 */
#include "gamelink/webapiclient/configuration_bodies.h"

namespace cg {
namespace client {
namespace webapi {

bool ServerTimeResponse::ReadFields() {
    bool ok = GetInt("code", code);
    // The result is dropped, so a reply without a message still counts as read.
    GetString("msg", msg);
    ok &= GetInt64("time", time);
    return ok;
}

void CloudConfigRequest::WriteFields() {
    SetString("key", key);
    SetString("access_code", accessCode);
}

bool CloudConfigResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("msg", msg);
    GetString("value", value);
    return ok;
}

void ServiceStatusRequest::WriteFields() { SetString("game_id", gameId); }

bool ServicerStatusResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("msg", msg);
    ok &= GetBool("global_enable", globalEnable);
    ok &= GetInt64("global_online_time", globalOnlineTime);
    ok &= GetInt("global_status", globalStatus);
    // Read as a number, although the request sends its game_id as a string.
    ok &= GetInt64("game_id", gameId);
    ok &= GetBool("game_enable", gameEnable);
    ok &= GetInt64("game_online_time", gameOnlineTime);
    ok &= GetInt("game_status", gameStatus);
    return ok;
}

void CheckUpdateRequest::WriteFields() { SetString("client_version", clientVersion); }

bool CheckUpdateResponse::ReadFields() {
    bool ok = GetBool("needUpdate", needUpdate);
    GetString("install_url", installUrl);
    GetInt64("time_stamp", timeStamp);
    return ok;
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
