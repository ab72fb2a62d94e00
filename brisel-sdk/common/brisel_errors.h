#pragma once

namespace brisel {

// The transport's result codes. Results are plain ints: a count or 0 on
// success, one of these on failure. Each value is written once, here; a value
// that two layers use with one meaning is an alias (end of this file), and a
// value that means different things in two layers has one name per layer.
//
// Result spaces of their own, not repeated here:
// - the BSX engine's (BSX_ERR_*, -1 .. -92) in connection/bsx/bsx.h;
// - the stream core's (AC_ERR_*) in session/acp/ac_protocol.h; a session
//   reports a core result above -10000 moved by -20000 (-101 -> -20101);
// - the exported library's (-601, -2001 .. -2015) in netrelay/net_relay_types.h.
// The values are fixed: callers and logs compare them as numbers.

// ---- runtime ---------------------------------------------------------------
constexpr int kErrSessionUnknownId = -401;  // no connection has the session's id
constexpr int kSdkNotStarted = -402;        // the runtime (its network threads) is not running
constexpr int kSdkAlreadyStarted = -403;    // initSdk while the runtime runs

// ---- FEC layer (bsx_fec_input) ---------------------------------------------
constexpr int kFecShortDatagram = -1;      // under 14 bytes, or header length outside 14..datagram
constexpr int kFecWrongMagic = -3001;      // not 0x6C6F ("fec Bad magic:%x")
constexpr int kFecHeaderLenError = -3002;  // an option runs past the header length ("fec header len error")
constexpr int kFecRepairConsumed = -3003;  // a repair segment, consumed by this layer (see bsx_fec_input)

// ---- sockets -----------------------------------------------------------------
constexpr int kSocketOk = 0;
constexpr int kSocketErrWatchFailed = -10004;         // a descriptor watch could not be registered
constexpr int kSocketErrFailed = -12000;              // failure without a more precise code
constexpr int kSocketErrIoPending = -12001;           // would block; completion follows through the callback
constexpr int kSocketErrAccessDenied = -12002;        // EACCES, EPERM, EROFS, EBUSY, EIO
constexpr int kSocketErrNetworkDown = -12003;         // ENETDOWN
constexpr int kSocketErrTimedOut = -12004;            // ETIMEDOUT
constexpr int kSocketErrConnectionReset = -12005;     // ECONNRESET, ENETRESET, EPIPE
constexpr int kSocketErrConnectionAborted = -12006;   // ECONNABORTED
constexpr int kSocketErrConnectionRefused = -12007;   // ECONNREFUSED
constexpr int kSocketErrAddressUnreachable = -12008;  // EAFNOSUPPORT, ENETUNREACH, EHOSTUNREACH
constexpr int kSocketErrAddressInvalid = -12009;      // EADDRNOTAVAIL
constexpr int kSocketErrMessageTooBig = -12010;       // EMSGSIZE
constexpr int kSocketErrNotConnected = -12011;        // ENOTCONN
constexpr int kSocketErrAlreadyConnected = -12012;    // EISCONN
constexpr int kSocketErrInvalidArgument = -12013;     // EINVAL
constexpr int kSocketErrAddressInUse = -12014;        // EADDRINUSE
constexpr int kSocketErrInvalidHandle = -12015;       // EBADF
constexpr int kSocketErrTooManyHandles = -12016;      // EMFILE, ENFILE
constexpr int kSocketErrNoSpace = -12018;             // ENOSPC, EFBIG
constexpr int kSocketErrAlreadyExists = -12019;       // EEXIST
constexpr int kSocketErrNameTooLong = -12021;         // ENAMETOOLONG
constexpr int kSocketErrOutOfMemory = -12022;         // ENOMEM
constexpr int kSocketErrNotFound = -12023;            // ENOENT
constexpr int kSocketErrNotImplemented = -12024;      // ENOSYS; also "not done here" (see the aliases)
constexpr int kSocketErrDisconnected = -12025;        // graceful shutdown in progress (no errno counterpart)
constexpr int kSocketErrBlockedBySystem = -12026;     // blocked by a system policy (no errno counterpart)
constexpr int kSocketErrPeerClosed = -12031;          // TCP receive returned 0
constexpr int kSocketErrNotOpen = -12039;             // the socket is not open
constexpr int kSocketErrNotSupported = -12041;        // binding to a numbered network

// ---- connections (TCP and BSX) -----------------------------------------------
constexpr int kConnErrRecvTimeout = -10006;       // connected, nothing received for longer than key 4
constexpr int kConnErrNotConnected = -10008;      // send before the connection is up
constexpr int kConnErrBufferGrowFailed = -12027;  // a pooled buffer could not be grown to the data
constexpr int kConnErrSendQueueFull = -12028;     // too much data waits for the socket
constexpr int kConnErrSendTimeout = -12029;       // data waited for the socket longer than key 3
constexpr int kConnErrConnectTimeout = -12038;    // connecting (or opening) for longer than key 2
constexpr int kConnErrNoCallback = -12040;        // the session callback was gone when data arrived
constexpr int kConnErrBufferTooSmall = -13000;    // getMonitorInfo: 64-bit value asked with length < 8

// ---- BSX connection ------------------------------------------------------------
constexpr int kBsxErrCreate = -10001;         // create_bsx failed at open
constexpr int kBsxErrUpdateClosed = -10007;   // the tick found the engine closed or reset
constexpr int kBsxErrNoEngine = -10009;       // send or getMonitorInfo before open
constexpr int kBsxErrEof = -10010;            // the peer ended the stream (FIN)
constexpr int kBsxErrReset = -10011;          // the peer reset the connection, or the engine is closed
constexpr int kBsxErrFieldIllegal = -10012;   // a SYN-ACK without MSS or SACK permission
constexpr int kBsxErrFec = -10013;            // not reported: FEC-layer refusals are dropped
constexpr int kBsxErrStateMismatch = -10015;  // a segment not acceptable in the engine's state
constexpr int kBsxErrStatsRefused = -12045;   // the engine refused the statistics request

// ---- sessions --------------------------------------------------------------------
constexpr int kSessionErrBadArgs = -12030;            // send with no data, or a handshake request length < 1
constexpr int kSessionErrHandshakeRsp = -12036;       // the stream session's handshake reply was refused
constexpr int kSessionErrRecvTimeoutNet = -12042;     // nothing received, and the network looks down
constexpr int kSessionErrFinished = -12044;           // send into a session that has reported its end
constexpr int kSessionErrPartialSegment = -12048;     // a stream segment arrived incomplete
constexpr int kSessionErrRecvTimeoutServer = -12049;  // nothing received while the network is up
// send of a frame longer than the session ever takes (MultiChannelSession::
// kMaxFrameBytes less the kind's framing): refused on every try, unlike -12028
constexpr int kSessionErrFrameTooLarge = -12050;

// ---- stream-core adapter ---------------------------------------------------------
constexpr int kAcAdapterListenerGone = -12032;  // writeToChannel found no listener
constexpr int kAcAdapterNoMemory = -12033;      // init could not allocate the control block
constexpr int kAcAdapterInitFailed = -12034;    // the core refused to initialise
constexpr int kAcAdapterBadReason = -12046;     // retransmit with a reason other than 0

// ---- one value, different meanings per layer ---------------------------------------
// -12040: the connection found no session callback (above); the session
// layer found its session, or its handshake listener, gone.
constexpr int kSessionErrGone = kConnErrNoCallback;  // the session ended, or its listener is gone
constexpr int kStreamErrNoHandshakeListener =
    kConnErrNoCallback;  // stream session without a handshake listener
// -12044: the session refuses a send after its end (above); the adapter has
// no channel registered for an upstream send or resend.
constexpr int kAcAdapterNoChannel = kSessionErrFinished;

// ---- deliberate aliases: one meaning under the name of each layer ---------------------
constexpr int kErrNotSupported = kSocketErrNotImplemented;        // -12024: not answered or not done here
constexpr int kConnErrUnknownMonitor = kSocketErrNotImplemented;  // getMonitorInfo: type not answered
constexpr int kSessionErrNoSupport = kSocketErrNotImplemented;    // getInfo type or open mode not answered
constexpr int kRelayErrNoSession = kSocketErrNotImplemented;      // multi client used before its open
constexpr int kSessionErrRuntimeStopped = kSdkNotStarted;         // the input/output thread is not running
constexpr int kSessionErrAlloc = kConnErrBufferGrowFailed;        // -12027: memory for a buffer or request
constexpr int kSessionErrSendMemory = kConnErrSendQueueFull;      // -12028: no room, or a short send
constexpr int kSessionErrStatLength = kConnErrBufferTooSmall;  // -13000: statistics asked with a wrong length
constexpr int kSessionWouldBlock = kSocketErrIoPending;        // -12001: the connection queued the data
constexpr int kFecBadMagic = kFecWrongMagic;                   // the segment readers' name of -3001
constexpr int kFecBadHeaderLength = kFecHeaderLenError;        // the segment readers' name of -3002

}  // namespace brisel
