#pragma once

// Bodies of the region list, scheduling, queue exit and the direct request
// to a game server.

#include "gamelink/webapiclient/game_bodies.h"
#include "gamelink/webapiclient/json_serializer_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {

// Every member empty and "platform" 0: the region list sets none of them.
class RegionListRequest : public CatalogueRequestBase {};

class RegionInfoItem : public JSONResponseBase {
public:
    bool ReadFields() override;
    std::string name;
    std::string zoneId;
    std::string proxy;
};

class RegionListResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;  // not counted
    std::vector<RegionInfoItem> zones;
};

class ScheduleRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string clientVersion;
    std::string deviceId = "0";
    std::string cgsZone;
    std::string sessionKey;
    std::string gameId;
    std::string timestamp;  // this client signs nothing: "" with "signature"
    std::string signature;
    std::string processId;
    std::string threadId;
    std::string queueToken;
    std::string cgs;
    std::string gpu;
    uint32_t queable = 1;
};

class AllocateResult : public JSONResponseBase {
public:
    bool ReadFields() override;
    std::string proxy;
    std::string cgs;
    std::string token;
    std::string index;
};

class ScheduleResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;
    AllocateResult allocateResult;
};

class ScheduleExitQueueRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string clientVersion;
    std::string deviceId = "0";
    std::string cgsZone;
    std::string sessionKey;
    std::string gameId;
    std::string timestamp;
    std::string signature;
    std::string queueToken;
};

class ScheduleExitQueueResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;  // not counted
};

class ConnectCGSRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string gameId;
    std::string userId;
};

// The game server names its code "ErrorCode" and gives the port as text.
class ConnectCGSResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t errorCode = -1;
    std::string remoteTcpPort;
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
