#pragma once

namespace brisel {

// Transport result codes of the socket layer. Results are plain ints: a byte
// count or 0 on success, one of these on failure.
constexpr int kSocketOk = 0;
constexpr int kSocketErrFailed = -12000;     // failure without a more precise code
constexpr int kSocketErrIoPending = -12001;  // would block; completion follows through the callback
constexpr int kSocketErrAccessDenied = -12002;
constexpr int kSocketErrNetworkDown = -12003;
constexpr int kSocketErrTimedOut = -12004;
constexpr int kSocketErrConnectionReset = -12005;
constexpr int kSocketErrConnectionAborted = -12006;
constexpr int kSocketErrConnectionRefused = -12007;
constexpr int kSocketErrAddressUnreachable = -12008;
constexpr int kSocketErrAddressInvalid = -12009;
constexpr int kSocketErrMessageTooBig = -12010;
constexpr int kSocketErrNotConnected = -12011;
constexpr int kSocketErrAlreadyConnected = -12012;
constexpr int kSocketErrInvalidArgument = -12013;
constexpr int kSocketErrAddressInUse = -12014;
constexpr int kSocketErrInvalidHandle = -12015;
constexpr int kSocketErrTooManyHandles = -12016;
constexpr int kSocketErrNoSpace = -12018;
constexpr int kSocketErrAlreadyExists = -12019;
constexpr int kSocketErrNameTooLong = -12021;
constexpr int kSocketErrOutOfMemory = -12022;
constexpr int kSocketErrNotFound = -12023;
constexpr int kSocketErrNotImplemented = -12024;
constexpr int kSocketErrDisconnected = -12025;
constexpr int kSocketErrBlockedBySystem = -12026;
constexpr int kSocketErrPeerClosed = -12031;  // TCP receive returned 0
constexpr int kSocketErrNotOpen = -12039;
constexpr int kSocketErrNotSupported = -12041;
constexpr int kSocketErrWatchFailed = -10004;  // a descriptor watch could not be registered

}  // namespace brisel
