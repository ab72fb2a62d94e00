#pragma once

// Bodies of the configuration service calls: server time, one cloud
// configuration value, the service and game status, the update check.

#include "gamelink/webapiclient/json_serializer_base.h"

#include <cstdint>
#include <string>

namespace cg {
namespace client {
namespace webapi {

class ServerTimeRequest : public JSONRequestBase {
public:
    void WriteFields() override {}  // "{}"
};

class ServerTimeResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;  // not counted
    uint64_t time = 0;
};

class CloudConfigRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string key;
    std::string accessCode;
};

class CloudConfigResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;
    std::string value;  // not counted
};

class ServiceStatusRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string gameId;
};

class ServicerStatusResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    int32_t code = -1;
    std::string msg;
    bool globalEnable = false;
    uint64_t globalOnlineTime = 0;
    int32_t globalStatus = 0;
    uint64_t gameId = 0;
    bool gameEnable = false;
    uint64_t gameOnlineTime = 0;
    int32_t gameStatus = 0;
};

class CheckUpdateRequest : public JSONRequestBase {
public:
    void WriteFields() override;
    std::string clientVersion;
};

// The update check's reply has no code member.
class CheckUpdateResponse : public JSONResponseBase {
public:
    bool ReadFields() override;
    bool needUpdate = false;
    std::string installUrl;  // not counted
    uint64_t timeStamp = 0;  // not counted
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
