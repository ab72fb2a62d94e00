/*
 * Writes and reads the JSON bodies of the catalogue calls. The readers combine the result of every
 * member, so one that is missing or of the wrong type makes the whole body fail, while the members
 * after it are still read.
 */
#include "gamelink/webapiclient/game_bodies.h"

namespace cg {
namespace client {
namespace webapi {

void CatalogueRequestBase::WriteFields() {
    SetString("device_type", deviceType);
    SetString("client_version", clientVersion);
    SetString("session_key", sessionKey);
    SetString("tags", tags);
    SetInt("platform", platform);
}

bool GameInfoItem::ReadFields() {
    bool ok = GetString("game_id", gameId);
    ok &= GetString("name", name);
    ok &= GetInt("type", type);
    ok &= GetString("status", status);
    ok &= GetInt64("online_time", onlineTime);
    ok &= GetString("icon_image", iconImage);
    ok &= GetString("timestamp", timestamp);
    return ok;
}

bool GameListResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("message", message);
    ok &= GetArray("game_infos", gameInfos);
    return ok;
}

void GameMapRequest::WriteFields() {
    SetString("session_key", sessionKey);
    // A fixed value that callers cannot change; only the session key and co_id vary between
    // requests.
    SetString("co_type", "webgame");
    SetInt64("co_id", coId);
}

bool GameMapResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("message", message);
    // This member counts too: a reply without it is reported as failed even if game_id and type
    // were read.
    ok &= GetInt64("time_consuming", timeConsuming);
    ok &= GetInt64("game_id", gameId);
    ok &= GetInt("type", type);
    return ok;
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
