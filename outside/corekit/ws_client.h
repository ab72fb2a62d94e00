#pragma once

// A WebSocket client (RFC 6455, plain "ws" only: there is no TLS here) with
// a thread of its own. open() starts the connection and returns at once; the
// outcome, every message from the peer and the end of the connection come
// back through the WSClientCallback on the client's thread.
//
// Lifetime: WSClientFactory::create makes a client, WSClientFactory::release
// closes and frees it. close() ends all calls into the callback: once it has
// returned no callback runs and none will, so the callback may be freed
// after close() or release().
//
// Threads: open, close and send may be called from any thread except the
// client's own (a callback must not call close or release; it hands that to
// another thread). send may run on several threads at once, and while a
// callback runs.

#include "outside/corekit/corekit_export.h"

#include <cstdint>

namespace corekit {

// Results of open and send, and the codes of onOpen and onClose.
constexpr int kWsOk = 0;
constexpr int kWsErrBadArgument = -1;    // open: empty host, port outside 1..65535, bad path, null callback
constexpr int kWsErrAlreadyOpened = -2;  // open: the client was opened before (one open per client)
constexpr int kWsErrConnect = -3;        // onOpen: connect or handshake failed; subCode = the error value
constexpr int kWsErrNotOpen = -4;        // send: the connection is not (or no longer) open
constexpr int kWsErrSend = -5;           // send: the message could not be queued; the connection is failing
constexpr int kWsErrStart = -6;          // open: the client's network layer could not start

// Implemented by the client's user. Every call runs on the client's thread.
class WSClientCallback {
public:
    virtual ~WSClientCallback() = default;
    // code kWsOk: connected and the handshake accepted. Otherwise
    // kWsErrConnect with the system or protocol error value as subCode; the
    // client then stays closed.
    virtual void onOpen(int code, int subCode) = 0;
    // One whole message (text or binary) as the peer sent it; the bytes
    // belong to the client and are valid during the call only.
    virtual void onRecv(const uint8_t* data, unsigned length) = 0;
    // The open connection has ended: code is the close status the peer sent
    // (1000 normal, 1006 when the connection dropped without one), subCode
    // the local error value (0 for a clean close). Not called for a close
    // the user asked for with close().
    virtual void onClose(int code, int subCode) = 0;
};

// The slot order is part of the interface.
class WSClient {
public:
    virtual ~WSClient() = default;
    // Connects to ws://host:port/path in the background. path is empty or
    // begins with "/" (a query may follow); empty asks for "/". kWsOk when
    // the attempt has started, else a kWsErr code and no callback follows.
    virtual int open(const char* host, int port, const char* path, WSClientCallback* callback) = 0;
    // True between onOpen(kWsOk) and the end of the connection.
    virtual bool isOpen() const = 0;
    // Closes the connection (a close handshake with status 1000 while open,
    // cut after a short wait) and stops the client's thread. Calls no
    // callback; a second call does nothing.
    virtual void close() = 0;
    // Queues the bytes as one binary message. kWsOk, kWsErrNotOpen or
    // kWsErrSend; the bytes are copied before the call returns.
    virtual int send(const void* data, unsigned length) = 0;
};

class COREKIT_API WSClientFactory {
public:
    static WSClient* create();
    // close(), then frees the client; null is ignored.
    static void release(WSClient* client);
};

}  // namespace corekit
