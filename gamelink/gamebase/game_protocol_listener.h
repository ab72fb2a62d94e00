#pragma once

// The receivers of what the game protocol reads. Every call comes from the
// transport's delivery thread, in the order the listeners were added.
//
// A payload pointer addresses the first payload byte (frame offset 16) and
// is valid only during the call. No call carries a length: the reader has
// checked the body length (control, output, crypto, IME) or the data length
// of the payload header (video, audio) against the frame, and the listener
// reads it from there.
//
// The frame listeners are not deleted through these interfaces (their
// destructors are protected and not part of the interface).

#include "netrelay/net_relay_callback.h"

#include <cstdint>
#include <string>

namespace cg::client::game {

class GameProtocolControlListener {
public:
    virtual void onControl(const uint8_t* payload) = 0;

protected:
    ~GameProtocolControlListener() = default;
};

class GameProtocolOutputListener {
public:
    virtual void onOutput(const uint8_t* payload) = 0;

protected:
    ~GameProtocolOutputListener() = default;
};

class GameProtocolCryptoListener {
public:
    virtual void onEncrypt(const uint8_t* payload) = 0;

protected:
    ~GameProtocolCryptoListener() = default;
};

class GameProtocolImeListener {
public:
    virtual void onIme(const uint8_t* payload) = 0;

protected:
    ~GameProtocolImeListener() = default;
};

class GameProtocolAudioListener {
public:
    virtual void onAudio(const uint8_t* payload) = 0;

protected:
    ~GameProtocolAudioListener() = default;
};

class GameProtocolVideoListener {
public:
    // receiveTimeMs: when the reader first held bytes of this frame
    // (gameTimeMs).
    virtual void onVideo(const uint8_t* payload, int64_t receiveTimeMs) = 0;
    // The proxy mode the protocol runs (3 after an answered ability probe,
    // else 1); called by the protocol's open, not by the reader.
    virtual void setNetProto(int proxyMode) = 0;

protected:
    ~GameProtocolVideoListener() = default;
};

// The raw transport events, given to the data listeners before the reader
// sees a block, and the outcome of the proxy authorisation: result 0
// accepted; -1 the request could not be sent; -2 the reply was lost or
// unreadable; any other value the proxy's own refusal.
class GameProtocolDataListener : public NetRelay::NetRelayCallback {
public:
    virtual void onAuth(int result, int value, const std::string& message) = 0;
};

}  // namespace cg::client::game
