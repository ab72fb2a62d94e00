#pragma once

// The client core's error codes. A failure that matters travels as a
// (module, code, subCode, message) record: through the session's error
// record and ProcessCallback notices, the network and decoder tests' error
// slots, and report_error (whose analytics event names the client library,
// kModuleClient, as its module and the record's module as sub_module). Each
// value is written once, here; a value that means different things in two
// layers has one name per layer.
//
// Spaces of their own, not repeated here:
// - the player's codes (the session driver's values in module 7, the
//   program's in module 1) in morvacommon/player_errors.h;
// - the transport's (-2001 .. -2015, -601) in netrelay/net_relay_types.h,
//   and below it brisel-sdk/common/brisel_errors.h;
// - the web request engine's (negative engine errors, libcurl's 1..99,
//   10000 + an HTTP status) in outside/corekit/corekit_errors.h.
// The values are fixed: the services that receive the reports compare them
// as numbers.

namespace cg::client {

// ---- modules -------------------------------------------------------------------
constexpr int kModuleApplication = 1;  // the program and the system under it (windows, memory, crash)
constexpr int kModuleEnvironment = 3;  // the machine's facts, the network and decoder tests
constexpr int kModuleClient = 4;       // the client library as a whole: the module of every analytics error
constexpr int kModuleGame = 7;         // the game session (and its driver in the player)
constexpr int kModuleQos = 8;          // the session's quality measurements

// ---- module 1: the program and the system ---------------------------------------
constexpr int kAppDwmQueryFailed = 103;     // the desktop compositor could not be asked (sub-code 0)
constexpr int kAppCacheAppendFailed = 104;  // a receive cache did not grow by the block (sub-code errno)

namespace env {

// ---- module 3: environment ---------------------------------------------------------
constexpr int kNetTestModule = kModuleEnvironment;  // the network tests' name of module 3
constexpr int kEnvDwmDisabled = 20002;              // the desktop compositor is off (sub-code 1)
constexpr int kNetTestErrorHelperInit = 20101;      // speed test: its network manager could not be set up
constexpr int kNetTestErrorStart = 20102;    // speed test: the download phase did not start (sub-code 1)
constexpr int kNetTestErrorLatency = 20103;  // no connect of a latency phase completed in time
constexpr int kNetTestErrorNoDownload =
    20109;  // bandwidth test: no rate sample (sub-code: last transfer error)
constexpr int kDecoderTestReadFailed = 20201;  // decoder test: reading the file failed
constexpr int kDecoderTestNoSps = 20202;  // decoder test: no parser, or the first unit is no SPS that parses
constexpr int kDecoderTestNoDecoder = 20203;  // decoder test: no decoder kind opened
constexpr int kDecoderTestDecodeFailed =
    20204;  // decoder test: no unit prefix, a unit that does not parse, a failed decode

}  // namespace env

namespace game {

// ---- module 7: the game session ------------------------------------------------------
// 60002, 60402, 60406 .. 60408 of this module are the session driver's (the
// player's table); 60410 has a second meaning there.
constexpr int kProcessModule = kModuleGame;  // the session's name of module 7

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
    kProcessAuthLost = 60205,  // authorisation reply lost or unreadable, result -2 (sub-code: value)
    kProcessNegotiateSendFailed = 60301,   // the algorithm request could not be sent (onProcessEncrypt)
    kProcessAlgorithmShort = 60302,        // the server's algorithm message is shorter than 12 bytes
    kProcessAlgorithmUnknown = 60303,      // the server named algorithm 0
    kProcessNoEncryption = 60304,          // the server wants no encryption; the session goes on plain
    kProcessCryptoInitFailed = 60305,      // the encryption state (RSA key) could not be set up
    kProcessAlgorithmUnsupported = 60306,  // the server named an algorithm above 2
    kProcessKeySendFailed = 60307,       // the client key could not be made, packed or sent (bad key length)
    kProcessKeyDecryptFailed = 60308,    // the server's key reply does not RSA-decrypt
    kProcessKeyMessageShort = 60309,     // the server's key message is shorter than it says
    kProcessKeyCheckFailed = 60310,      // the server's key reply fails its digest or length check
    kProcessAesInitFailed = 60311,       // AES could not be set up from the negotiated key
    kProcessAudioDecoderMemory = 60401,  // no audio decoder could be made
    kProcessVideoDecoderMemory = 60405,  // no video decoder could be made (rate control's open)
    kProcessBeginSendFailed = 60409,     // the begin message could not be sent (onProcessBegin)
    kProcessVideoDecoderOpen = 60410,    // a video decoder did not open (sub-code: codec)
    kProcessBadFrameMagic = 60411,       // a received frame failed its magic check (report only)
    kProcessAudioDecoderOpen = 60414,    // an audio decoder did not open
    kProcessDocUploadFailed = 60501,     // the server could not save the game's data (onProcessDocUpload)
    kProcessGameEnd = 60503,             // the game ended for a reason other than a normal exit
    kProcessDisconnectError = 60504,     // the transport closed with a non-zero code (onProcessDisconnect)
    kDumpUploadFailed = 60601,           // a dump folder failed to upload through every proxy and directly
};

// ---- module 8: quality measurements ---------------------------------------------------
constexpr int kQosAnalyzeOtherThread = 70004;  // a record came from a thread other than the first one
constexpr int kQosNoRecord = 70005;            // a record was missing, or its stream's queue was not found

}  // namespace game

namespace webapi {

// ---- the web API client's own values of its `err` output -------------------------------
// A failed call reports one of: the request engine's result (corekit_errors.h),
// the reply's own code ("code", or "ErrorCode" from a game server: any value
// the service sends), or one of these, for what the client itself refuses. A
// value alone does not tell these sources apart; the log line does.
constexpr int kWebApiErrNoReplyCode = -1;    // the reply carried no usable code: the code keeps its default
constexpr int kWebApiErrBadAddress = -1001;  // connectCGS: the address is no host or IP with a port 1..65535
constexpr int kWebApiErrBadPort = -1002;     // connectCGS: "RemoteTCPPort" is no port in 1..65535

}  // namespace webapi

}  // namespace cg::client
