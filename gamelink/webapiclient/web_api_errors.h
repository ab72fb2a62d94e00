#pragma once

// Error values of the web API client's `err` output. A failed call reports
// one of:
//   - the engine's result (corekit_errors.h: negative engine errors, 1..99
//     libcurl codes, 10000 + an HTTP status outside 200..299);
//   - the reply's own code ("code", or "ErrorCode" from a game server), any
//     value the service sends;
//   - the client's own values below, for what the client itself refuses.
// A value alone does not tell these sources apart; the log line does.

namespace cg {
namespace client {
namespace webapi {

// The reply carried no usable code (missing, null or not a number): the
// code keeps its default.
constexpr int kWebApiErrNoReplyCode = -1;
// connectCGS: the game-server address is not a host name or IP address with
// an optional port in 1..65535; nothing was sent.
constexpr int kWebApiErrBadAddress = -1001;
// connectCGS: the game server's "RemoteTCPPort" is not a port in 1..65535.
constexpr int kWebApiErrBadPort = -1002;

}  // namespace webapi
}  // namespace client
}  // namespace cg
