#pragma once

// Replies of the service-status path "/configuration/api/v1/service/status"
// of the web API, for tests of the maintenance poller against HttpPeer.
//
// The service answers {"code": 0, "global_status": s, ...}: status 1 normal
// service, 2 under maintenance (with "global_online_time"), 3 a window
// announced ("global_offline_time" and "global_online_time", ms on the
// client clock's scale); with "game_id" present the same three fields for
// the game ("game_status", "game_offline_time", "game_online_time").

#include "tests/peers/http/http_peer.h"

#include <cstdint>
#include <string>

namespace http_peer {

constexpr const char* kServiceStatusPath = "/configuration/api/v1/service/status";

struct MaintainStatus {
    int globalStatus = 1;
    int64_t globalOfflineTime = 0;
    int64_t globalOnlineTime = 0;
    // Without a game id the reply carries the global state alone.
    std::string gameId;
    int gameStatus = 1;
    int64_t gameOfflineTime = 0;
    int64_t gameOnlineTime = 0;
};

// The JSON body the service sends for a status (times as integers).
inline std::string maintainStatusBody(const MaintainStatus& s) {
    std::string body = "{\"code\": 0, \"global_status\": " + std::to_string(s.globalStatus) +
                       ", \"global_offline_time\": " + std::to_string(s.globalOfflineTime) +
                       ", \"global_online_time\": " + std::to_string(s.globalOnlineTime);
    if (!s.gameId.empty()) {
        body += ", \"game_id\": \"" + s.gameId + "\", \"game_status\": " + std::to_string(s.gameStatus) +
                ", \"game_offline_time\": " + std::to_string(s.gameOfflineTime) +
                ", \"game_online_time\": " + std::to_string(s.gameOnlineTime);
    }
    return body + "}";
}

inline Reply maintainStatusReply(const MaintainStatus& s) { return Reply(200, maintainStatusBody(s)); }

}  // namespace http_peer
