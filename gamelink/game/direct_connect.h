#pragma once

// The direct game-server connection (the setting "game:connect_cgs_directly"):
// an HTTP GET of "/requestGame?" + the session's option string on the game
// server, whose JSON reply {"ErrorCode": 0, "RemoteTCPPort": "<decimal>"}
// names the TCP port the session then connects to.

#include <string>

namespace cg::client::game {

// int: the game server's HTTP port for the direct connection (1..65535).
constexpr const char* kCgsHttpPortKey = "game:cgs_http_port";
constexpr int kCgsHttpPortDefault = 80;

// "http://" + host (+ ":" + port unless 80) + "/requestGame?" + option.
// False when host is not a dotted IPv4 address (a text with a "/", "@" or
// ":" would send the request somewhere else) or the port is not 1..65535.
bool buildRequestGameUrl(const std::string& host, int httpPort, const std::string& option, std::string* url);

// Reads the reply body; true with *port in 1..65535 when "ErrorCode" is 0
// and "RemoteTCPPort" is a string that reads as such a port. Each refusal
// is logged once.
bool parseRequestGameReply(const char* body, int length, int* port);

}  // namespace cg::client::game
