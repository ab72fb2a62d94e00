#pragma once

// The layouts of the frames the client sends the game server. Each builder
// writes the frame's type and total length (offsets 12 and 8) and its
// payload from offset 16 into a frame whose magic and version are already
// written (writeFrameStart), and returns the total length; the sender then
// writes the tail (reviseSendMessageData) and hands the frame to the writer.
// The caller's buffer must hold the returned total; the largest message is
// the microphone frame of kMaxMicrophonePacket bytes of packet.
//
// Reserved bytes are written as 0. Integers are little-endian except the
// round-trip time stamp.
//
// Threads: plain functions on the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <string>

struct XINPUT_GAMEPAD;

namespace cg::client::game::msg {

// Control sub-types of the client (frame type 3).
enum ClientControl : uint16_t {
    kControlFocusOut = 1,
    kControlBegin = 2,
    kControlRtt = 3,
    kControlClose = 4,
    kControlFocusIn = 5,
    kControlCapability = 6,
    kControlAutoTuning = 7,
    kControlVideoMode = 9,
    kControlClipboard = 11,
};

// Crypto sub-types (frame type 5, both directions).
enum CryptoSubType : uint16_t {
    kCryptoAlgorithm = 1,
    kCryptoKey = 2,
};

constexpr uint32_t kShakeTotal = 60;
constexpr uint32_t kAlgorithmRequestTotal = 28;
constexpr uint32_t kCapabilityTotal = 48;
constexpr uint32_t kBeginTotal = 4148;
constexpr uint32_t kRttTotal = 36;
constexpr uint32_t kVideoModeTotal = 44;
// The longest launch text the begin message carries, bytes.
constexpr size_t kMaxLaunchText = 4095;
constexpr unsigned kMaxClipboard = 2048;
constexpr int kMaxImeUnits = 255;
// The largest microphone packet (its 12-byte header and the audio) that
// fits a 1 MiB buffer with the frame around it.
constexpr unsigned kMaxMicrophonePacket = 1047552;
constexpr unsigned kMicrophoneHeader = 12;
// The largest packed client key.
constexpr unsigned kMaxPackedKey = 256;

uint32_t buildShake(uint8_t* frame);
uint32_t buildAlgorithmRequest(uint8_t* frame);
// packed: at most kMaxPackedKey bytes; 0 for a longer key.
uint32_t buildKeyRequest(uint8_t* frame, const uint8_t* packed, unsigned packedLength);
// decodeCaps: bit 0 H.264, bit 1 H.265.
uint32_t buildCapability(uint8_t* frame, uint32_t decodeCaps, int fps);

struct BeginParams {
    int codec = 1;  // session codec: 1 H.264, 2 H.265
    int width = 0, height = 0, fps = 0;
    int launchMode = 0;  // session launch mode
    int launchParam = 0;
    int64_t upload = 0;   // measured, bytes per second
    int64_t latency = 0;  // measured, ms
    std::string launchText;
};
// The frame is zeroed first (kBeginTotal bytes). A launch text longer than
// kMaxLaunchText is cut there (at a UTF-8 character start); *cut tells so.
uint32_t buildBegin(uint8_t* frame, const BeginParams& params, bool* cut = nullptr);
// The launch mode as the wire names it.
uint16_t wireLaunchMode(int sessionMode);
// timeMs as a big-endian signed 64-bit value at offset 20.
uint32_t buildRtt(uint8_t* frame, int64_t timeMs);

uint32_t buildClose(uint8_t* frame);
uint32_t buildFocus(uint8_t* frame, bool in);
// length 1..kMaxClipboard (0 otherwise).
uint32_t buildClipboard(uint8_t* frame, const void* data, unsigned length);
// Any of width, height, fps 0 gives 0.
uint32_t buildVideoMode(uint8_t* frame, uint16_t width, uint16_t height, uint16_t fps);
// action 1 is key down, anything else key up; modifiers' low three bits.
uint32_t buildKeyboard(uint8_t* frame, int key, int location, int action, int modifiers);

enum MouseEvent : uint8_t { kMouseMove = 1, kMouseDown = 2, kMouseUp = 3, kMouseWheel = 4 };
// The wire's button for the owner's button argument (1 left, 2 right, 3
// middle, 4 and 5 the extra buttons; others 0).
uint8_t wireMouseButton(int button);
// x, y are sent as x / width and y / height; a width or height of 0 sends
// 0 for that coordinate.
uint32_t buildMouse(uint8_t* frame, uint8_t event, uint8_t button, int16_t wheelDelta, int x, int y,
                    int width, int height, float dx, float dy);

uint32_t buildControllerPlug(uint8_t* frame, int index, bool plugged);
uint32_t buildControllerState(uint8_t* frame, int index, const XINPUT_GAMEPAD& state);
// XInput button word to the wire's button bits.
uint32_t wireControllerButtons(uint16_t xinputButtons);
// A trigger byte as the wire's 16-bit value (t * 257).
uint16_t wireTrigger(uint8_t trigger);

// count 1..kMaxImeUnits; each unit's 16-bit halves are swapped.
uint32_t buildImeText(uint8_t* frame, const uint32_t* units, int count);
// packet: the 12-byte capture header (channels at 0, u32 sample rate at 4,
// sample type at 8) and the audio; length 13..kMaxMicrophonePacket.
uint32_t buildMicrophone(uint8_t* frame, const uint8_t* packet, unsigned length);

}  // namespace cg::client::game::msg
