#pragma once

// One message class per web API endpoint: its path, its method and its two
// bodies. A message is made by one call, handed to the engine and dropped
// when the call returns; the engine may hold its own share meanwhile.

#include "gamelink/webapiclient/configuration_bodies.h"
#include "gamelink/webapiclient/game_bodies.h"
#include "gamelink/webapiclient/login_bodies.h"
#include "gamelink/webapiclient/schedule_bodies.h"
#include "outside/corekit/web_api_engine.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace cg {
namespace client {
namespace webapi {

namespace paths {
constexpr const char* kServerTime = "/configuration/api/v1/get/server/time";
constexpr const char* kCloudConfig = "/configuration/api/v1/get";
constexpr const char* kServiceStatus = "/configuration/api/v1/service/status";
constexpr const char* kCheckUpdate = "/configuration/api/v1/client/update/check";
constexpr const char* kLoginPrecode = "/capi/login/v1/precode";
constexpr const char* kOauthLogin = "/capi/login/v1/oauth";
constexpr const char* kGameList = "/game/api/v1/gamelist";
constexpr const char* kGameMap = "/game/api/v1/gamemap";
constexpr const char* kRegionList = "/schedule/api/v1/proxy/for/zone";
constexpr const char* kSchedule = "/capi/schedule/v2/schedule";
constexpr const char* kScheduleExitQueue = "/capi/v2/schedule/queue/exit";
constexpr const char* kConnectCgs = "/requestGame";
}  // namespace paths

// Base URL empty, the path and method of the endpoint, no headers; the
// reply body is made first, then the request body, both in their default
// state.
template <class Request, class Response>
class TypedWebApiMessage : public corekit::WebApiMessage {
public:
    TypedWebApiMessage(std::string path, int method) : m_path(std::move(path)), m_method(method) {
        auto response = std::make_shared<Response>();
        auto request = std::make_shared<Request>();
        SetObject(std::move(request), std::move(response));
    }

    std::string GetBaseUrl() override { return m_baseUrl; }
    std::string GetPath() override { return m_path; }
    std::unordered_map<std::string, std::string> GetHeaders() override { return m_headers; }
    int GetMethod() override { return m_method; }
    void SetBaseUrl(std::string baseUrl) override { m_baseUrl = std::move(baseUrl); }
    void SetPath(std::string path) override { m_path = std::move(path); }
    void SetHeaders(const std::unordered_map<std::string, std::string>& headers) override {
        m_headers = headers;
    }

    std::shared_ptr<Request> request() const { return std::static_pointer_cast<Request>(GetSendObject()); }
    std::shared_ptr<Response> response() const {
        return std::static_pointer_cast<Response>(GetReceiveObject());
    }

private:
    std::string m_baseUrl;
    std::string m_path;
    std::unordered_map<std::string, std::string> m_headers;
    int m_method;
};

#define CG_WEBAPI_MESSAGE(Name, Request, Response, path, method)            \
    class Name : public TypedWebApiMessage<Request, Response> {             \
    public:                                                                 \
        Name() : TypedWebApiMessage<Request, Response>((path), (method)) {} \
    }

// The server time is asked with POST although the class name ends in Get.
CG_WEBAPI_MESSAGE(ServerTimeGet, ServerTimeRequest, ServerTimeResponse, paths::kServerTime, kPost);
CG_WEBAPI_MESSAGE(CloudConfigGet, CloudConfigRequest, CloudConfigResponse, paths::kCloudConfig, kGet);
CG_WEBAPI_MESSAGE(ServiceStatusGet, ServiceStatusRequest, ServicerStatusResponse, paths::kServiceStatus,
                  kGet);
CG_WEBAPI_MESSAGE(CheckUpdateGet, CheckUpdateRequest, CheckUpdateResponse, paths::kCheckUpdate, kGet);
CG_WEBAPI_MESSAGE(LoginPrecodeGet, LoginPrecodeRequest, LoginPrecodeResponse, paths::kLoginPrecode, kGet);
CG_WEBAPI_MESSAGE(OauthLoginGet, OAuthLoginRequest, OAuthLoginResponse, paths::kOauthLogin, kGet);
CG_WEBAPI_MESSAGE(GameListGet, GameListRequest, GameListResponse, paths::kGameList, kGet);
CG_WEBAPI_MESSAGE(GameMapGet, GameMapRequest, GameMapResponse, paths::kGameMap, kGet);
CG_WEBAPI_MESSAGE(RegionListGet, RegionListRequest, RegionListResponse, paths::kRegionList, kGet);
CG_WEBAPI_MESSAGE(SchedulePost, ScheduleRequest, ScheduleResponse, paths::kSchedule, kPost);
CG_WEBAPI_MESSAGE(ScheduleExitQueuePost, ScheduleExitQueueRequest, ScheduleExitQueueResponse,
                  paths::kScheduleExitQueue, kPost);
// Its base URL is the game server's own, set by the call.
CG_WEBAPI_MESSAGE(ConnectCGSGet, ConnectCGSRequest, ConnectCGSResponse, paths::kConnectCgs, kGet);

#undef CG_WEBAPI_MESSAGE

}  // namespace webapi
}  // namespace client
}  // namespace cg
