#pragma once

// Errors of the game session (module 7). They reach the owner through the
// error record of open, the ProcessCallback notices and report_error, as
// each line says. Transport codes (-2003, -2005, ...) are NetRelay's.

namespace cg::client::game {

constexpr int kProcessModule = 7;

enum ProcessErrorCode {
    kProcessNoError = 0,
    kProcessInvalidParam = 60003,          // open: an argument out of range ("invalid param")
    kProcessSendBufferFailed = 60004,      // open: a 1 MiB send buffer could not be allocated
    kProcessRateControlFailed = 60006,     // open: the rate control could not be created
    kProcessProtocolCreateFailed = 60101,  // set-up: no protocol object (onProcessConnect)
    kProcessNetClientFailed = 60102,       // protocol open: no transport client could be made
    kProcessDirectConnectFailed = 60103,   // protocol open: the direct game-server connection failed
    kProcessNetInitFailed = 60104,         // protocol open: the transport library did not start
    kProcessNetOpenFailed = 60105,         // protocol open: the client's open returned the sub-code
    kProcessConnectSocketError = 60106,    // connect failed on the socket wait (transport -2005)
    kProcessConnectTimeout = 60107,        // connect timed out (transport -2003)
    kProcessConnectOther = 60108,          // connect failed with any other transport code
    kProcessDirectTcpOpenFailed = 60109,   // direct connection: the TCP open to the given port failed
    kProcessAuthNegative = 60201,          // authorisation result negative, other than -2 (sub-code: value)
    kProcessAuthLow = 60202,               // authorisation result 1..400 (sub-code: result)
    kProcessAuthHigh = 60203,              // authorisation result 20000 or more (sub-code: result)
    kProcessAuthMiddle = 60204,            // authorisation result 401..19999 (sub-code: result)
    kProcessAuthLost = 60205,         // authorisation reply lost or unreadable, result -2 (sub-code: value)
    kProcessBadFrameMagic = 60411,    // a received frame failed its magic check (report only)
    kProcessDisconnectError = 60504,  // the transport closed with a non-zero code (onProcessDisconnect)
};

}  // namespace cg::client::game
