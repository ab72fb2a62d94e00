/*
 * Maps the region, scheduling, queue exit and game server bodies to their JSON names. Replies read
 * each member even after one fails and combine the results, so a false can come with partly filled
 * fields.
 */
#include "gamelink/webapiclient/schedule_bodies.h"

namespace cg {
namespace client {
namespace webapi {

// Inside a "zones" array this result is dropped, so a region without "proxy" is still listed, with
// an empty proxy.
bool RegionInfoItem::ReadFields() {
    bool ok = GetString("name", name);
    ok &= GetString("zoneId", zoneId);
    ok &= GetString("proxy", proxy);
    return ok;
}

bool RegionListResponse::ReadFields() {
    bool ok = GetInt("code", code);
    // The result is left out on purpose of the check: a missing "msg" does not fail the reply.
    GetString("msg", msg);
    // Appends, so reading twice into one response lists the zones twice.
    ok &= GetArray("zones", zones);
    return ok;
}

void ScheduleRequest::WriteFields() {
    SetString("client_version", clientVersion);
    SetString("device_id", deviceId);
    SetString("cgs_zone", cgsZone);
    SetString("session_key", sessionKey);
    SetString("game_id", gameId);
    SetString("timestamp", timestamp);
    SetString("signature", signature);
    SetString("process_id", processId);
    SetString("thread_id", threadId);
    SetString("queue_token", queueToken);
    SetString("cgs", cgs);
    SetString("gpu", gpu);
    SetInt("queable", queable);
}

bool AllocateResult::ReadFields() {
    bool ok = GetString("proxy", proxy);
    ok &= GetString("cgs", cgs);
    ok &= GetString("token", token);
    ok &= GetString("index", index);
    return ok;
}

bool ScheduleResponse::ReadFields() {
    bool ok = GetInt("code", code);
    ok &= GetString("msg", msg);
    // A missing or null "allocate_result" gives false, although code and msg are already filled.
    ok &= GetObject("allocate_result", allocateResult);
    return ok;
}

void ScheduleExitQueueRequest::WriteFields() {
    SetString("client_version", clientVersion);
    SetString("device_id", deviceId);
    SetString("cgs_zone", cgsZone);
    SetString("session_key", sessionKey);
    SetString("game_id", gameId);
    SetString("timestamp", timestamp);
    SetString("signature", signature);
    SetString("queue_token", queueToken);
}

bool ScheduleExitQueueResponse::ReadFields() {
    bool ok = GetInt("code", code);
    GetString("msg", msg);
    return ok;
}

void ConnectCGSRequest::WriteFields() {
    SetString("GameId", gameId);
    SetString("UserId", userId);
}

bool ConnectCGSResponse::ReadFields() {
    bool ok = GetInt("ErrorCode", errorCode);
    // A port sent as a JSON number is refused and leaves the field unchanged.
    ok &= GetString("RemoteTCPPort", remoteTcpPort);
    return ok;
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
