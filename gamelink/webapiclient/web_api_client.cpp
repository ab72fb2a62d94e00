/*
 * Turns each endpoint into a blocking function: a call fills a typed message, passes it to `send`,
 * then judges the reply and copies its fields to the caller. Failures come in two layers, first
 * the engine's result and then the code inside the reply, and err holds the one that stopped the
 * call. State keeps the base URL and the session key, which are copied out under its mutex so that
 * no lock is held while a request runs. oAuthLogin stores the key that the game list, game map,
 * schedule and queue calls send, so it has to succeed before they carry one. The helpers at the
 * top check the game server's address and port for connectCGS.
 */
#include "gamelink/webapiclient/web_api_client.h"

#include "gamelink/report/report_log.h"
#include "gamelink/webapiclient/log_text.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/webapiclient/web_api_messages.h"
#include "gamelink/webapiclient/web_api_settings.h"
#include "outside/configvault/storage.h"
#include "outside/corekit/web_api_engine.h"

#include <cpprest/uri_builder.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

// Joins two adjacent string literals at compile time, so `name` has to be a literal; a variable
// does not compile here.
#define WEBAPI_FUNCTION(name) "cg::client::webapi::WebApiClient::" name

namespace cg {
namespace client {
namespace webapi {
namespace {

// The cast is needed because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127. Characters with a meaning in URLs, such as '/', '@', '?', '#' and '%',
// are refused, and so are blanks.
bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Strict form, for a port typed into an address: one to five digits and nothing else. "65536"
// passes the digit test and fails the range test; "00080" is accepted as 80.
bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    // Five digits give at most 99999, which fits a long on every platform, so no overflow check is
    // needed here.
    long value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// host[:port] with a host name, an IPv4 address or a bracketed IPv6 address:
// nothing in it may reach the URL's path, query or user part.
bool isHostAndPort(const std::string& address) {
    // Starts as the whole address, so that without a colon the checks at the end cover every
    // character.
    std::string host = address;
    std::string port;
    // Bracketed form. For "[::1]:8080" close is 4, address[5] is the colon and "8080" goes to
    // isPort. close < 2 refuses "[]", which holds no address.
    if (!address.empty() && address[0] == '[') {
        size_t close = address.find(']');
        if (close == std::string::npos || close < 2) return false;
        // Tests the characters only: hex digits, colons, and dots for an embedded IPv4 part. A
        // zone id is refused because of its '%'.
        for (size_t i = 1; i < close; ++i) {
            char c = address[i];
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        }
        // Has to come before the next test, which reads the character after the bracket.
        if (close + 1 == address.size()) return true;
        if (address[close + 1] != ':') return false;
        return isPort(address.substr(close + 2));
    }
    size_t colon = address.find(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // A trailing colon leaves an empty port, which is refused and not taken as "no port".
        if (!isPort(port)) return false;
    }
    // 253 characters is the longest host name that DNS allows in text form.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!isHostNameChar(c)) return false;
    return true;
}

// The decimal number at the start of text (blanks and a sign allowed), when
// it is a port.
bool parsePort(const std::string& text, uint16_t& port) {
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would otherwise refuse
    // a good number.
    errno = 0;
    char* end = nullptr;
    // Stops at the first character that is not part of the number, so " +8080/tcp" gives 8080.
    // This is looser than isPort, which accepts digits only.
    long value = std::strtol(text.c_str(), &end, 10);
    // end equals the start when there are no digits. The range is tested before the cast because
    // narrowing would wrap: 85537 would turn into 20001. On failure port is not written.
    if (end == text.c_str() || errno == ERANGE || value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The value is preset, so the default stands when there is no storage. The constructor calls this
// once per client; a later change of the setting has no effect on a client that already exists.
std::string initialBaseUrl() {
    std::string value = kWebApiBaseUrlDefault;
    if (sys::config::IStorage* storage = sys::config::StorageFactory::instance())
        storage->getString(kWebApiBaseUrlKey, &value);
    return value;
}

}  // namespace

// Defined here so that the header needs neither corekit nor the mutex. The engine is created with
// the State and not replaced afterwards, which is why it is used without taking the lock.
struct WebApiClient::State {
    std::shared_ptr<corekit::WebApiEngine> engine = std::make_shared<corekit::WebApiEngine>();
    mutable std::mutex mutex;  // guards baseUrl and sessionKey
    std::string baseUrl;
    std::string sessionKey;
};

// A function-local static is initialised exactly once even when several threads make the first
// call together. That first call also reads the base URL setting.
WebApiClient& WebApiClient::getInstance() {
    static WebApiClient client;
    return client;
}

// Writes baseUrl without the lock, since no other thread can hold the object while it is being
// constructed.
WebApiClient::WebApiClient() : m_state(new State) { m_state->baseUrl = initialBaseUrl(); }

// Has to be defined after State: unique_ptr can delete only a complete type, and in the header
// State is merely declared.
WebApiClient::~WebApiClient() = default;

// Stores the text as given, without checking it. A request already under way keeps the copy it
// took in `send`.
void WebApiClient::setApiUrlBase(const std::string& baseUrl) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->baseUrl = baseUrl;
}

// Returns a copy made under the lock; a reference would let another thread replace the string
// while the caller reads it.
std::string WebApiClient::baseUrl() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->baseUrl;
}

// Also a copy, so a login on another thread may replace the key while a request with the earlier
// one is still running.
std::string WebApiClient::sessionKey() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->sessionKey;
}

// Steps common to every typed call: the base URL, the engine, and the
// engine's failure.
template <class Message>
bool WebApiClient::send(Message& message, const char* function, int& err) {
    // connectCGS sets its own base URL before it gets here, and this test keeps it. The other
    // calls leave it empty and take the client's current one.
    if (message->GetBaseUrl().empty()) message->SetBaseUrl(baseUrl());
    // Points to the same message as the caller's typed pointer, through which the caller then
    // reads the reply.
    std::shared_ptr<corekit::WebApiMessage> shared = message;
    int result = m_state->engine->Do(shared);
    // err is written only on this path. After a true result it still holds the caller's value
    // until the call sets it from the reply.
    if (result != 0) {
        err = result;
        GAMELINK_LOG(REPORT_LOG_ERROR, function, "failed at web api calling, path=%s, error=%d",
                     message->GetPath().c_str(), result);
        return false;
    }
    // Means only that the engine reported no failure; the service may still have refused the
    // request in its reply.
    return true;
}

// The plainest form of the sequence: send, copy the reply's code to err, leave on a code other
// than 0, and only then write the output.
bool WebApiClient::getServerTime(uint64_t& time, int& err) {
    auto message = std::make_shared<ServerTimeGet>();
    if (!send(message, WEBAPI_FUNCTION("getServerTime"), err)) return false;
    const ServerTimeResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getServerTime"),
                     "failed to get the server time, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kServerTime);
        return false;
    }
    time = reply.time;
    return true;
}

bool WebApiClient::getCloundConfig(const std::string& key, const std::string& accessCode, std::string& value,
                                   int& err) {
    auto message = std::make_shared<CloudConfigGet>();
    message->request()->key = key;
    message->request()->accessCode = accessCode;
    if (!send(message, WEBAPI_FUNCTION("getCloundConfig"), err)) return false;
    const CloudConfigResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getCloundConfig"),
                     "failed to get the cloud config, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kCloudConfig);
        return false;
    }
    // A reply with code 0 and no value gives an empty string and counts as success, so callers
    // have to expect "".
    value = reply.value;
    return true;
}

// Uses the same endpoint and message as getGameStatus but leaves the game id at its default, which
// goes out empty. Only the global half of the reply is passed on.
bool WebApiClient::getServiceStatus(bool& globalEnable, uint64_t& globalOnlineTime, int& err) {
    auto message = std::make_shared<ServiceStatusGet>();
    if (!send(message, WEBAPI_FUNCTION("getServiceStatus"), err)) return false;
    const ServicerStatusResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getServiceStatus"),
                     "failed to get the service status, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kServiceStatus);
        return false;
    }
    globalEnable = reply.globalEnable;
    globalOnlineTime = reply.globalOnlineTime;
    return true;
}

bool WebApiClient::getGameStatus(const std::string& gameId, bool& globalEnable, uint64_t& globalOnlineTime,
                                 bool& gameEnable, uint64_t& gameOnlineTime, int& err) {
    auto message = std::make_shared<ServiceStatusGet>();
    // The only difference from getServiceStatus in what is sent; the reply type is the same.
    message->request()->gameId = gameId;
    if (!send(message, WEBAPI_FUNCTION("getGameStatus"), err)) return false;
    const ServicerStatusResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getGameStatus"),
                     "failed to get the service status error, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kServiceStatus);
        return false;
    }
    globalEnable = reply.globalEnable;
    globalOnlineTime = reply.globalOnlineTime;
    gameEnable = reply.gameEnable;
    gameOnlineTime = reply.gameOnlineTime;
    return true;
}

bool WebApiClient::checkUpdate(const std::string& clientVersion, bool& needUpdate, std::string& unused1,
                               std::string& unused2, std::string& installUrl, uint64_t& timeStamp, int& err) {
    auto message = std::make_shared<CheckUpdateGet>();
    message->request()->clientVersion = clientVersion;
    if (!send(message, WEBAPI_FUNCTION("checkUpdate"), err)) return false;
    const CheckUpdateResponse& reply = *message->response();
    // Both values are written before the install URL is examined, so they change even when the
    // call then returns false for a missing URL.
    timeStamp = reply.timeStamp;
    needUpdate = reply.needUpdate;
    // Leaves installUrl at the caller's value, since without an update there is nothing to
    // install.
    if (!needUpdate) return true;
    installUrl = reply.installUrl;
    // False here comes with needUpdate true, installUrl empty and err untouched. A caller that
    // sets err to 0 beforehand can tell this from an engine failure, which writes a value other
    // than 0.
    return !installUrl.empty();
}

bool WebApiClient::getLoginPrecode(const std::string& serial, const std::string& deviceId,
                                   const std::string& clientVersion, std::string& precode, int& err) {
    auto message = std::make_shared<LoginPrecodeGet>();
    message->request()->sn = serial;
    message->request()->deviceId = deviceId;
    message->request()->clientVersion = clientVersion;
    if (!send(message, WEBAPI_FUNCTION("getLoginPrecode"), err)) return false;
    const LoginPrecodeResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getLoginPrecode"),
                     "failed to request session key. response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.message).c_str(), paths::kLoginPrecode);
        return false;
    }
    // err is already 0 at this point, so only the return value reports this failure.
    if (reply.precode.empty()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getLoginPrecode"), "failed to request precode.");
        return false;
    }
    precode = reply.precode;
    return true;
}

bool WebApiClient::oAuthLogin(const std::string& code, const std::string& openId, const std::string& deviceId,
                              const std::string& clientVersion, std::string& userId, std::string& sessionKey,
                              int& err) {
    auto message = std::make_shared<OauthLoginGet>();
    message->request()->code = code;
    message->request()->openId = openId;
    message->request()->deviceId = deviceId;
    message->request()->clientVersion = clientVersion;
    if (!send(message, WEBAPI_FUNCTION("oAuthLogin"), err)) return false;
    const OAuthLoginResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("oAuthLogin"),
                     "failed to request session key. response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.message).c_str(), paths::kOauthLogin);
        return false;
    }
    // Tested before anything is written, so a half-filled reply changes neither the outputs nor
    // the key kept from an earlier login.
    if (reply.sessionKey.empty() || reply.sessionInfo.userId.empty()) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("oAuthLogin"),
                     "failed to request session key. session key or user id is empty.");
        return false;
    }
    sessionKey = reply.sessionKey;
    userId = reply.sessionInfo.userId;
    // Taken only after the network call and held for one assignment. When two logins run at once,
    // the one that gets here last decides the kept key.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->sessionKey = reply.sessionKey;
    return true;
}

bool WebApiClient::getGameList(std::vector<GameInfo>& games, int& err) {
    auto message = std::make_shared<GameListGet>();
    // Before a successful login this is an empty string and is sent as such; the client does not
    // refuse the call itself.
    message->request()->sessionKey = sessionKey();
    if (!send(message, WEBAPI_FUNCTION("getGameList"), err)) return false;
    const GameListResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getGameList"),
                     "failed to get the game list, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.message).c_str(), paths::kGameList);
        return false;
    }
    // Built aside and swapped in at the end, so an exception while copying leaves the caller's
    // list as it was.
    std::vector<GameInfo> list;
    list.reserve(reply.gameInfos.size());
    for (const GameInfoItem& item : reply.gameInfos) {
        GameInfo info;
        info.gameId = item.gameId;
        info.name = item.name;
        info.type = item.type;
        info.status = item.status;
        info.onlineTime = item.onlineTime;
        info.iconImage = item.iconImage;
        info.timestamp = item.timestamp;
        list.push_back(std::move(info));
    }
    games.swap(list);
    return true;
}

bool WebApiClient::getMappedGameInfo(uint64_t cooperationId, GameInfo& game, int& err) {
    auto message = std::make_shared<GameMapGet>();
    message->request()->sessionKey = sessionKey();
    message->request()->coId = cooperationId;
    if (!send(message, WEBAPI_FUNCTION("getMappedGameInfo"), err)) return false;
    const GameMapResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getMappedGameInfo"),
                     "failed to get the mapped game, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.message).c_str(), paths::kGameMap);
        return false;
    }
    // Starts from a fresh object, so fields this reply does not supply, such as the name, are
    // reset and not left over from an earlier game.
    GameInfo info;
    // The reply carries the id as a number while GameInfo holds text: 987654321012 becomes
    // "987654321012".
    info.gameId = std::to_string(reply.gameId);
    info.type = reply.type;
    game = std::move(info);
    return true;
}

bool WebApiClient::getRegionList(std::vector<RegionInfo>& regions, int& err) {
    // Done before sending, so after any failure the caller has an empty list, unlike getGameList,
    // which keeps the old one. No session key is set below, so the call works the same before a
    // login.
    regions.clear();
    auto message = std::make_shared<RegionListGet>();
    if (!send(message, WEBAPI_FUNCTION("getRegionList"), err)) return false;
    const RegionListResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("getRegionList"),
                     "failed to get the region list, code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kRegionList);
        return false;
    }
    for (const RegionInfoItem& item : reply.zones)
        regions.push_back(RegionInfo{item.zoneId, item.name, item.proxy});
    return true;
}

bool WebApiClient::schedule(const std::string& zone, const std::string& gameId, const std::string& reserved,
                            const std::string& queueToken, ScheduleInfo& info, int& err) {
    auto message = std::make_shared<SchedulePost>();
    ScheduleRequest& request = *message->request();
    request.cgsZone = zone;
    request.sessionKey = sessionKey();
    request.gameId = gameId;
    // Without a token the request's own default stays in place.
    if (!queueToken.empty()) request.queueToken = queueToken;
    if (!send(message, WEBAPI_FUNCTION("schedule"), err)) return false;
    const ScheduleResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("schedule"),
                     "failed to schedule, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kSchedule);
        return false;
    }
    const AllocateResult& result = reply.allocateResult;
    // Filled by position, so this order has to match the fields of ScheduleInfo. All four are
    // text, and a reordered struct would still compile with the values swapped.
    info = ScheduleInfo{result.proxy, result.cgs, result.token, result.index};
    return true;
}

bool WebApiClient::cancelQueue(const std::string& gameId, const std::string& queueToken, int& err) {
    auto message = std::make_shared<ScheduleExitQueuePost>();
    ScheduleExitQueueRequest& request = *message->request();
    request.sessionKey = sessionKey();
    request.gameId = gameId;
    request.queueToken = queueToken;
    if (!send(message, WEBAPI_FUNCTION("cancelQueue"), err)) return false;
    const ScheduleExitQueueResponse& reply = *message->response();
    err = reply.code;
    if (reply.code != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("cancelQueue"),
                     "failed to exit the schedule queue, response:code=%d, msg=%s, path=%s", reply.code,
                     logText(reply.msg).c_str(), paths::kScheduleExitQueue);
        return false;
    }
    return true;
}

bool WebApiClient::connectCGS(const std::string& address, const std::string& gameId,
                              const std::string& userId, uint16_t& port, int& err) {
    auto message = std::make_shared<ConnectCGSGet>();
    std::string base;
    // The check has to come first: the whole "host:port" text is given to the builder as the host,
    // and the port is not set separately.
    if (isHostAndPort(address)) {
        try {
            web::uri_builder builder;
            builder.set_scheme(_XPLATSTR("http"));
            builder.set_host(utility::conversions::to_string_t(address));
            builder.set_path(_XPLATSTR("/"));
            base = utility::conversions::to_utf8string(builder.to_string());
        } catch (const std::exception&) {
            // Turns a failed conversion or build into the same bad-address result as a refused
            // address.
            base.clear();
        }
    }
    if (base.empty()) {
        err = kWebApiErrBadAddress;
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("connectCGS"), "invalid game server address: %s",
                     logText(address).c_str());
        return false;
    }
    // Has to be set before `send`, which would otherwise fill in the client's own base URL.
    message->SetBaseUrl(base);
    message->request()->gameId = gameId;
    message->request()->userId = userId;
    if (!send(message, WEBAPI_FUNCTION("connectCGS"), err)) return false;
    const ConnectCGSResponse& reply = *message->response();
    err = reply.errorCode;
    if (reply.errorCode != 0) {
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("connectCGS"),
                     "failed to request connect cgs. response:code=%d, path=%s", reply.errorCode,
                     paths::kConnectCgs);
        return false;
    }
    // Parsed into a local, so the caller's port keeps its value when the text is not a port.
    uint16_t value = 0;
    if (!parsePort(reply.remoteTcpPort, value)) {
        // Replaces the 0 just copied from the reply, so err names this failure too.
        err = kWebApiErrBadPort;
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("connectCGS"),
                     "failed to request connect cgs. invalid port: %s, path=%s",
                     logText(reply.remoteTcpPort).c_str(), paths::kConnectCgs);
        return false;
    }
    port = value;
    return true;
}

bool WebApiClient::downloadData(const std::string& url, std::vector<uint8_t>& data, int& err) {
    // Goes straight to the engine, without `send`: the URL is complete and there is no reply code
    // to judge. The local buffer keeps bytes of a failed download away from the caller.
    std::vector<uint8_t> bytes;
    int result = m_state->engine->DownloadData(url, bytes);
    if (result != 0) {
        err = result;
        GAMELINK_LOG(REPORT_LOG_ERROR, WEBAPI_FUNCTION("downloadData"), "failed at web api calling, error=%d",
                     result);
        return false;
    }
    data.swap(bytes);
    return true;
}

}  // namespace webapi
}  // namespace client
}  // namespace cg
