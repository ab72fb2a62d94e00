#pragma once

// Bodies of the game catalogue calls (game list, game mapping) and of the
// region list, which sends the same five members as the game list.

#include "gamelink/webapiclient/json_serializer_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {

// "device_type", "client_version", "session_key", "tags" as strings and
// "platform" as a number: the request of the game list and the region list.
class CatalogueRequestBase : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string deviceType;
    std::string clientVersion;
    std::string sessionKey;
    std::string tags;
    uint32_t platform = 0;
};

class GameListRequest : public CatalogueRequestBase {
public:
    GameListRequest() {
        deviceType = "0";
        tags = "default";
    }
};

class GameInfoItem : public JSONResponseBase {
public:
    bool ReadFields() override;
    std::string gameId;
    std::string name;
    int32_t type = 0;
    std::string status;
    uint64_t onlineTime = 0;
    std::string iconImage;
    std::string timestamp;
};

class GameListResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string message;
    std::vector<GameInfoItem> gameInfos;
};

class GameMapRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string sessionKey;
    uint64_t coId = 0;
};

class GameMapResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string message;
    uint64_t timeConsuming = 0;
    uint64_t gameId = 0;
    int32_t type = 0;
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
