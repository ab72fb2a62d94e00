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
    kProcessBeginSendFailed = 60409,     // the begin message could not be sent (onProcessBegin)
    kProcessBadFrameMagic = 60411,       // a received frame failed its magic check (report only)
    kProcessAudioDecoderOpen = 60414,    // an audio decoder did not open
    kProcessDocUploadFailed = 60501,     // the server could not save the game's data (onProcessDocUpload)
    kProcessGameEnd = 60503,             // the game ended for a reason other than a normal exit
    kProcessDisconnectError = 60504,     // the transport closed with a non-zero code (onProcessDisconnect)
};

}  // namespace cg::client::game
