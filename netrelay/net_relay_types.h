#pragma once

// Value types and result codes that cross the NetRelay boundary.

namespace NetRelay {

// The client kind asked of createNetClient and reported by getProtoType.
enum NetRelayProtoType {
    kNetRelayProtoTcp = 1,         // plain TCP client
    kNetRelayProtoBsxSingle = 2,   // single session over one reliable-datagram connection
    kNetRelayProtoMultiTcp = 3,    // multi-channel stream session with its TCP channel
    kNetRelayProtoMultiNoTcp = 4,  // multi-channel stream session without the TCP channel
};

// Result of init and setLogCallback.
enum CGNetErrorCode {
    kCGNetSuccess = 0,
    kCGNetSocketStartupFailed = -1,
};

// Filled by queryProxyAbility: what the relay proxy supports.
struct ProxyAbility {
    bool tcp;
    bool udp;
    bool multi;
};

// Codes returned by the boundary's operations or reported through
// NetRelayCallback::onClose. 0 is success.
constexpr int kErrReopenAfterClose = -601;  // multi client opened again after close
constexpr int kErrPeerClosed =
    -2001;  // the peer closed (read or write gave 0); never reported: onClose(0, 0)
constexpr int kErrConnectTimeout = -2003;  // connect not completed in time, or refused
constexpr int kErrSocketCreate = -2004;    // the socket could not be created
constexpr int kErrSelect = -2005;          // waiting for the connect failed
constexpr int kErrSend = -2006;            // sending failed, or the client is stopped
constexpr int kErrRecv = -2007;            // receiving failed (the receive timeout included)
constexpr int kErrBadArgument = -2008;     // bad host, port, callback, data or length
constexpr int kErrNoMemory = -2009;        // memory exhausted, or a request could not be built
constexpr int kErrNoDelay = -2010;         // setting TCP no-delay failed
constexpr int kErrRecvBuffer = -2011;      // setting the receive buffer size failed
constexpr int kErrRecvTimeout = -2012;     // setting the receive timeout failed
constexpr int kErrNonBlocking = -2013;     // switching to non-blocking failed
constexpr int kErrBlocking = -2014;        // switching back to blocking failed
constexpr int kErrBadAuthReply = -2015;    // the proxy's authorisation reply is short or malformed

}  // namespace NetRelay
