#pragma once

#include "netrelay/net_relay_callback.h"
#include "netrelay/net_relay_types.h"

namespace NetRelay {

// One connection of the caller, made by NetRelayApi's factories and owned by
// the caller (NetRelayApi::release or delete).
class NetRelayClient {
public:
    virtual ~NetRelayClient() = default;
    // The kind the client really runs.
    virtual NetRelayProtoType getProtoType() = 0;
    // Starts connecting to host (dotted IPv4 text) and port; 0 or a negative
    // code. The outcome arrives through callback, which must stay valid until
    // close has returned.
    virtual int open(const char* host, int port, NetRelayCallback* callback) = 0;
    // Ends the connection; onClose has been delivered when it returns. Not
    // to be called from inside the callback.
    virtual void close() = 0;
    // Copies and queues length bytes; 0 or a negative code. The multi client
    // answers with its session's code unchanged: -12028 when the frame does
    // not fit now (offer it again later), -12050 when it never will.
    virtual int send(const void* data, int length) = 0;
    // Receive timeout in milliseconds, applied by the next open.
    virtual void setRecvTimeout(int milliseconds) = 0;
};

}  // namespace NetRelay
