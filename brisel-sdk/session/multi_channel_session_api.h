#pragma once

#include <memory>
#include <string>

class ISessionStatListener;
class IMobileListener;

namespace brisel {

class SocketAddr;
class IRateControlListener;
class IFastOpenListener;

// Session kinds of createMultiChannelSessionApi.
enum SessionKind : int {
    kSessionKindBsx = 1,     // single session over one reliable-datagram connection
    kSessionKindTcp = 2,     // single session over one TCP connection
    kSessionKindStream = 3,  // multi-channel stream session
};

// Builds the relay-proxy request sent first on a connection and checks the
// proxy's reply. Called on the input/output thread; connId names the
// connection concerned. Owned by the user; the session keeps a weak pointer.
class IHandshakeListener {
public:
    virtual int getHandshakeReqLen(int connId) = 0;
    // Fills length bytes at buffer; 0 on success.
    virtual int fillHandshakeReq(int connId, int length, unsigned char* buffer) = 0;
    // 0 when the reply is accepted, else the error that ends the connection.
    virtual int checkHandshakeRsp(const unsigned char* data, int length, int connId) = 0;

protected:
    ~IHandshakeListener() = default;
};

// What the session reports to its user, always on the callback thread.
// Owned by the user; the session keeps a weak pointer.
class IMultiChannelSessionCallback {
public:
    virtual void onOpen() = 0;
    // The first error of the session; the code is moved by the run mode
    // (-30000 before open, -40000 in run mode 2).
    virtual void onSessionError(int code, std::string message) = 0;
    // One received block, valid during the call only.
    virtual void onRecv(const unsigned char* data, int length) = 0;

protected:
    ~IMultiChannelSessionCallback() = default;
};

// The one interface through which client objects drive a session of any
// kind. Listeners are held weakly. The operations run on the caller's
// thread; the session's work runs on the transport's threads.
class MultiChannelSessionApi {
public:
    virtual ~MultiChannelSessionApi() = default;

    virtual void setHandshakeListener(std::weak_ptr<IHandshakeListener> listener) = 0;
    virtual void setCallback(std::weak_ptr<IMultiChannelSessionCallback> callback) = 0;
    virtual void setStatListener(std::weak_ptr<ISessionStatListener> listener) = 0;
    virtual void setMobileListener(std::weak_ptr<IMobileListener> listener) = 0;
    virtual void setFastOpenListener(std::weak_ptr<IFastOpenListener> listener) = 0;
    virtual void setRateControlListener(std::weak_ptr<IRateControlListener> listener) = 0;
    // Handed to every connection the session opens.
    virtual void setText(std::string text) = 0;
    // String keys (stream session only): 1 the second-channel request text.
    // Other keys and other kinds ignore the value. Always 0.
    virtual int setStrParam(int key, std::string value) = 0;
    // Integer keys, always 0; an unknown key is logged and ignored. Every kind:
    //   13 fast-open setting handed to each connection opened afterwards;
    //   14 run mode (1 from open on; 2 moves later session errors by -40000).
    // Stream session (kSessionKindStream), defaults in brackets, read at open:
    //   2 connections on the main network, master included [2];
    //   3 connections on a second network [1];
    //   5 main-network protocol: 1 all BSX, 2 all TCP, else a TCP master and
    //     alternating extras [0];
    //   6 second-network protocol: 1 BSX, 2 TCP, else alternating from TCP [0];
    //   8 accepted, no effect;
    //   10 mobile-adapter flag (1 on);
    //   11 send on all channels (1 on);
    //   12 second-channel check: 1 starts it, other values stop it and close
    //      the second channel in use;
    //   15 mobile-traffic flag (1 on).
    virtual int setIntParam(int key, int value) = 0;
    // Milliseconds without received data after which the session ends.
    virtual void setRecvTimeout(int ms) = 0;
    // Starts opening towards endpoint; negative on immediate failure, the
    // outcome follows through the callback. timeoutMs bounds the whole
    // opening, relay-proxy handshake included: a session not open by then
    // reports -12038 (none of its own when timeoutMs <= 0).
    virtual int open(const SocketAddr* endpoint, int timeoutMs) = 0;
    // sendFrame(data, length, 0).
    virtual int send(const unsigned char* data, int length) = 0;
    // Sends with a frame type of 100 or more; lower types are sent as 101.
    virtual int setFrameProcessInfo(const unsigned char* data, int length, int type) = 0;
    // 0 once the frame is copied; a later failure ends the session through
    // onSessionError.
    virtual int sendFrame(const unsigned char* data, int length, int type) = 0;
    // Copies one value into out (size bytes); 0 on success.
    // Single sessions (kSessionKindBsx, kSessionKindTcp), of their connection:
    //   256 packets received, int32_t;   257 packets sent, int32_t;
    //   258 bytes received, int64_t;     259 bytes sent, int64_t
    //   (-13000 when out is null or size is under the width); -401 before the
    //   connection exists.
    // Stream session: 260 the SessionStat record (session_stat.h), size must
    //   be sizeof(SessionStat) (288) and out not null, else -13000.
    // Any other type: -12024.
    virtual int getInfo(int type, void* out, int size) = 0;
    virtual void close() = 0;
};

// A new facade owning a new session of the kind. The transport runtime must
// be started (initSdk). Null for an unknown kind.
MultiChannelSessionApi* createMultiChannelSessionApi(int kind);

// Deletes the facade later on the input/output thread (so its session's last
// reference usually drops on the thread that runs its connections); returns
// at once. Nothing for null. The caller must not use the facade afterwards.
void releaseMultiChannelSessionApi(MultiChannelSessionApi* api);

}  // namespace brisel
