/*
 * Builds the HTTP address for a direct game connection and reads the TCP port out of the server's
 * JSON reply. Both functions finish their checks before they write a result, so on false the
 * caller's url or port is untouched. They do no network work themselves.
 */
#include "gamelink/game/direct_connect.h"

#include "gamelink/gamebase/game_services.h"
#include "outside/corekit/json11.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

namespace cg::client::game {

namespace {
constexpr const char* kFunction = "cg::client::game::GameProtocol::connectCGSDirectly";
}

bool buildRequestGameUrl(const std::string& host, int httpPort, const std::string& option, std::string* url) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        gameLog(kLogError, kFunction, "game server address is not an IPv4 address");
        return false;
    }
    if (httpPort < 1 || httpPort > 65535) {
        gameLog(kLogError, kFunction, "game server http port %d out of range", httpPort);
        return false;
    }
    *url = "http://" + host;
    if (httpPort != 80) *url += ":" + std::to_string(httpPort);
    *url += "/requestGame?" + option;
    return true;
}

bool parseRequestGameReply(const char* body, int length, int* port) {
    std::string error;
    const json11::Json reply = json11::Json::parse(
        body && length > 0 ? std::string(body, static_cast<size_t>(length)) : std::string(), error);
    if (!error.empty() || reply.is_null() || !reply.is_object()) {
        gameLog(kLogError, kFunction, "[gamerunning]request precode data invalid.");
        return false;
    }
    const json11::Json code = reply["ErrorCode"];
    const json11::Json remotePort = reply["RemoteTCPPort"];
    if (code.is_null() || remotePort.is_null()) {
        gameLog(kLogInfo, kFunction, "params has no code or message");
        return false;
    }
    if (code.int_value() != 0) return false;
    // The port travels as a decimal string; anything else (a JSON number
    // included) reads as 0. Leading digits count, as atoi reads them, but a
    // value outside the port range is refused rather than cut.
    const std::string& text = remotePort.string_value();
    // strtol sets errno on overflow but never resets it, so an old ERANGE would refuse a good
    // port. "8080x" gives 8080, while "" gives 0 and is refused, as is "70000".
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || value < 1 || value > 65535) {
        gameLog(kLogError, kFunction, "RemoteTCPPort \"%.16s\" is not a port", text.c_str());
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

}  // namespace cg::client::game
