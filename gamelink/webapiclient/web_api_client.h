#pragma once

// The process-wide client of the service's web API: one typed, blocking call
// per endpoint. Each call builds its message, hands it to corekit's web API
// engine and maps the outcome to a bool, an error value (gamelink/base/gamelink_errors.h)
// and typed outputs.
//
// Common rules of the typed calls:
//   - true on success; on failure false, and only err is written (outputs
//     keep the caller's values; getRegionList empties its vector first);
//   - an engine failure gives err = the engine's result;
//   - a reply is judged by its code: err = the code, and a code other than 0
//     (or no usable code, err -1) fails the call. checkUpdate's reply has no
//     code; connectCGS reads the game server's "ErrorCode";
//   - calls that need a signed-in user send the session key kept from the
//     last successful oAuthLogin ("" before one).
// Failures are logged with the path, the error and a short text of the
// reply in which session keys and tokens are masked.
//
// Threads: any thread may call; calls block on the caller's thread and may
// run at once. The base URL and the kept session key are read and replaced
// under the client's own lock.

#include "gamelink/gamelink_export.h"
#include "gamelink/webapiclient/web_api_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cg {
namespace client {
namespace webapi {

class GAMELINK_API WebApiClient {
public:
    // The one client, built on first use; it lives until the process ends.
    static WebApiClient& getInstance();

    // Base URL of every call but connectCGS and downloadData.
    void setApiUrlBase(const std::string& baseUrl);

    bool getServerTime(uint64_t& time, int& err);
    bool getCloundConfig(const std::string& key, const std::string& accessCode, std::string& value, int& err);
    bool getServiceStatus(bool& globalEnable, uint64_t& globalOnlineTime, int& err);
    bool getGameStatus(const std::string& gameId, bool& globalEnable, uint64_t& globalOnlineTime,
                       bool& gameEnable, uint64_t& gameOnlineTime, int& err);
    // Only installUrl (the third text) is written; true unless an update is
    // needed and the reply names no install URL. err is written only for an
    // engine failure.
    bool checkUpdate(const std::string& clientVersion, bool& needUpdate, std::string& unused1,
                     std::string& unused2, std::string& installUrl, uint64_t& timeStamp, int& err);

    // False with err 0 when the reply's code is 0 but the pre-code is empty.
    bool getLoginPrecode(const std::string& serial, const std::string& deviceId,
                         const std::string& clientVersion, std::string& precode, int& err);
    // On success keeps the session key for the calls that need it. False
    // with err 0 when the reply lacks the session key or the user id.
    bool oAuthLogin(const std::string& code, const std::string& openId, const std::string& deviceId,
                    const std::string& clientVersion, std::string& userId, std::string& sessionKey, int& err);

    // Replaces games by the catalogue, in reply order.
    bool getGameList(std::vector<GameInfo>& games, int& err);
    bool getMappedGameInfo(uint64_t cooperationId, GameInfo& game, int& err);

    // Empties regions, then fills it in reply order.
    bool getRegionList(std::vector<RegionInfo>& regions, int& err);
    // `reserved` is not sent. An empty queue token is sent as "".
    bool schedule(const std::string& zone, const std::string& gameId, const std::string& reserved,
                  const std::string& queueToken, ScheduleInfo& info, int& err);
    bool cancelQueue(const std::string& gameId, const std::string& queueToken, int& err);
    // Asks the game server at `address` (host or IP address, optionally ":"
    // and a port) over HTTP for its TCP port; the port must be 1..65535.
    bool connectCGS(const std::string& address, const std::string& gameId, const std::string& userId,
                    uint16_t& port, int& err);

    // GETs the complete URL; data is replaced only on success.
    bool downloadData(const std::string& url, std::vector<uint8_t>& data, int& err);

protected:
    // The base URL comes from the setting webapi:base_url (web_api_settings.h).
    WebApiClient();
    ~WebApiClient();
    WebApiClient(const WebApiClient&) = delete;
    WebApiClient& operator=(const WebApiClient&) = delete;

private:
    struct State;

    template <class Message>
    bool send(Message& message, const char* function, int& err);
    std::string baseUrl() const;
    std::string sessionKey() const;

    std::unique_ptr<State> m_state;
};

}  // namespace webapi
}  // namespace client
}  // namespace cg
