#pragma once

namespace NetRelay {

// Implemented by the caller. Calls arrive on the transport's threads, never
// on the caller's own; see each client kind for which thread.
class NetRelayCallback {
public:
    virtual ~NetRelayCallback() = default;
    // The connection is up; (0, 0).
    virtual void onOpen(int code, int subCode) = 0;
    // One received block; data is valid only during the call.
    virtual void onRecv(const unsigned char* data, int length) = 0;
    // Never called by either client kind; part of the interface.
    virtual void onDebugRecv(const unsigned char* data, int length) = 0;
    // The connection ended: code is 0 after the caller's own close, or the
    // transport's negative code; subCode is the socket error (TCP client) or
    // the session's code (multi client).
    virtual void onClose(int code, int subCode) = 0;
};

}  // namespace NetRelay
