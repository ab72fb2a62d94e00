/*
 * Lays out each client message byte by byte in a buffer the caller supplies. Most builders call
 * startBody, which writes the header, sub-type and body length and zeroes the body, and then fill
 * in the fields that differ from zero; shake, keyboard, mouse and microphone write their payload
 * from offset 16 themselves. The return value is the full frame length, including 8 bytes after
 * the payload that are left for the sender's tail. Builders that check their input return 0 before
 * they touch the buffer.
 */
#include "gamelink/game/client_messages.h"

#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_writer.h"

#include <cstring>

namespace cg::client::game::msg {

namespace {

using frame::writeU16;
using frame::writeU32;

constexpr size_t kBody = 20;  // first body byte of a sub-typed payload

// Copies the bits instead of converting the value: 0.5 is 0x3F000000 and goes out as 00 00 00 3F.
void writeFloat(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU32(p, bits);
}

// Header, sub-type and body length of a sub-typed frame whose body is
// bodyLength bytes; the body itself zeroed.
uint32_t startBody(uint8_t* f, uint32_t type, uint16_t subType, uint16_t bodyLength) {
    // The 28 bytes around the body are the 20 up to kBody and 8 behind it, so a 20-byte body gives
    // the 48 of kCapabilityTotal. The length written at 18 counts the body alone.
    const uint32_t total = bodyLength + frame::kEnvelopeLength + frame::kBodyHeaderLength;
    writeFrameHeader(f, type, total);
    writeU16(f + 16, subType);
    writeU16(f + 18, bodyLength);
    std::memset(f + kBody, 0, bodyLength);
    return total;
}

float ratio(int value, int range) {
    return range == 0 ? 0.0f : static_cast<float>(value) / static_cast<float>(range);
}

}  // namespace

uint32_t buildShake(uint8_t* f) {
    writeFrameHeader(f, frame::kClientShake, kShakeTotal);
    writeU32(f + 16, 1);
    writeU32(f + 20, 0x12345678);
    writeU32(f + 24, 0x6D6F6B6F);
    writeU32(f + 28, 0x6D6F6B6F);
    writeU32(f + 32, 0x87654321);
    std::memset(f + 36, 0, 16);
    return kShakeTotal;
}

uint32_t buildAlgorithmRequest(uint8_t* f) { return startBody(f, frame::kClientCrypto, kCryptoAlgorithm, 0); }

uint32_t buildKeyRequest(uint8_t* f, const uint8_t* packed, unsigned packedLength) {
    // The cap also keeps the body length, which is the key plus its own 2-byte length, within the
    // 16-bit field: 258 at most.
    if (packed == nullptr || packedLength == 0 || packedLength > kMaxPackedKey) return 0;
    const uint32_t total =
        startBody(f, frame::kClientCrypto, kCryptoKey, static_cast<uint16_t>(packedLength + 2));
    writeU16(f + kBody, static_cast<uint16_t>(packedLength));
    std::memcpy(f + kBody + 2, packed, packedLength);
    return total;
}

uint32_t buildCapability(uint8_t* f, uint32_t decodeCaps, int fps) {
    const uint32_t total = startBody(f, frame::kClientControl, kControlCapability, 20);
    writeU32(f + 20, decodeCaps);
    writeU16(f + 24, static_cast<uint16_t>(fps));
    writeU16(f + 26, static_cast<uint16_t>(fps));
    return total;
}

// Modes 2 and 3 trade places on the wire. buildBegin still tests the session's number when it
// places launchParam, so its branch for 3 goes with wire mode 2.
uint16_t wireLaunchMode(int sessionMode) {
    switch (sessionMode) {
        case 2:
            return 3;
        case 3:
            return 2;
        default:
            return 1;
    }
}

uint32_t buildBegin(uint8_t* f, const BeginParams& p, bool* cut) {
    // Zeroing wipes the magic and version too, so writeFrameStart has to come after it.
    std::memset(f, 0, kBeginTotal);
    writeFrameStart(f);
    const uint32_t total = startBody(f, frame::kClientControl, kControlBegin, kBeginTotal - 28);
    writeU16(f + 20, p.codec == 2 ? 3 : 1);
    writeU16(f + 22, static_cast<uint16_t>(p.width));
    writeU16(f + 24, static_cast<uint16_t>(p.height));
    writeU16(f + 26, static_cast<uint16_t>(p.fps));
    writeU16(f + 28, wireLaunchMode(p.launchMode));
    // Session mode 3 sends the parameter as 16 bits at 30 and leaves 36 zero; the others send 32
    // bits at 36 and leave 30 zero.
    if (p.launchMode == 3)
        writeU16(f + 30, static_cast<uint16_t>(p.launchParam));
    else
        writeU32(f + 36, static_cast<uint32_t>(p.launchParam));
    writeU32(f + 32, static_cast<uint32_t>(p.upload));
    writeU16(f + 40, static_cast<uint16_t>(p.latency));
    size_t length = p.launchText.size();
    if (cut) *cut = length > kMaxLaunchText;
    // With a three-byte character starting at byte 4094, byte 4095 is a continuation byte, so the
    // loop steps back once and the text ends after 4094 bytes, the whole character left out. A
    // text of 4095 bytes fills offsets 44 to 4138, and the NUL at 4139 is the last body byte.
    if (length > kMaxLaunchText) {
        // Cut before a UTF-8 continuation byte never splits a character.
        length = kMaxLaunchText;
        while (length > 0 && (static_cast<uint8_t>(p.launchText[length]) & 0xC0) == 0x80) --length;
    }
    writeU16(f + 42, static_cast<uint16_t>(length));
    if (length > 0) std::memcpy(f + 44, p.launchText.data(), length);  // the NUL after it is already there
    return total;
}

uint32_t buildRtt(uint8_t* f, int64_t timeMs) {
    const uint32_t total = startBody(f, frame::kClientControl, kControlRtt, 8);
    const uint64_t v = static_cast<uint64_t>(timeMs);
    // The top byte goes first: 1000 ms, 0x3E8, puts 0x03 at f[26] and 0xE8 at f[27].
    for (int i = 0; i < 8; ++i) f[20 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return total;
}

uint32_t buildClose(uint8_t* f) { return startBody(f, frame::kClientControl, kControlClose, 0); }

uint32_t buildFocus(uint8_t* f, bool in) {
    return startBody(f, frame::kClientControl, in ? kControlFocusIn : kControlFocusOut, 4);
}

uint32_t buildClipboard(uint8_t* f, const void* data, unsigned length) {
    if (data == nullptr || length == 0 || length > kMaxClipboard) return 0;
    const uint32_t total =
        startBody(f, frame::kClientControl, kControlClipboard, static_cast<uint16_t>(length + 8));
    writeU32(f + 20, 1);
    writeU32(f + 24, length);
    std::memcpy(f + 28, data, length);
    return total;
}

uint32_t buildVideoMode(uint8_t* f, uint16_t width, uint16_t height, uint16_t fps) {
    if (width == 0 || height == 0 || fps == 0) return 0;
    const uint32_t total = startBody(f, frame::kClientControl, kControlVideoMode, 16);
    writeU16(f + 20, width);
    writeU16(f + 22, height);
    writeU16(f + 24, fps);
    return total;
}

uint32_t buildKeyboard(uint8_t* f, int key, int location, int action, int modifiers) {
    constexpr uint32_t total = 36;
    writeFrameHeader(f, frame::kClientKeyboard, total);
    // f[18] holds 12, the payload size from 16 to 27, and each of those bytes is written here
    // because nothing zeroes them first.
    writeU16(f + 16, 2);
    f[18] = 12;
    // The modifiers land in bits 4 to 6 above a constant 7, so modifiers 5 gives 0x57.
    f[19] = static_cast<uint8_t>(0x07 | ((modifiers & 7) << 4));
    writeU16(f + 20, action == 1 ? 1 : 3);
    writeU16(f + 22, static_cast<uint16_t>(key));
    writeU16(f + 24, static_cast<uint16_t>(location));
    writeU16(f + 26, 0);
    return total;
}

uint8_t wireMouseButton(int button) {
    switch (button) {
        case 1:
            return 1;
        case 2:
            return 3;
        case 3:
            return 2;
        case 4:
            return 4;
        case 5:
            return 5;
        default:
            return 0;
    }
}

uint32_t buildMouse(uint8_t* f, uint8_t event, uint8_t button, int16_t wheelDelta, int x, int y, int width,
                    int height, float dx, float dy) {
    constexpr uint32_t total = 52;
    writeFrameHeader(f, frame::kClientMouse, total);
    writeU16(f + 16, 2);
    f[18] = 28;
    f[19] = 0;
    f[20] = event;
    f[21] = button;
    writeU16(f + 22, static_cast<uint16_t>(wheelDelta));
    writeU16(f + 24, static_cast<uint16_t>(width));
    writeU16(f + 26, static_cast<uint16_t>(height));
    writeFloat(f + 28, ratio(x, width));
    writeFloat(f + 32, ratio(y, height));
    writeFloat(f + 36, dx);
    writeFloat(f + 40, dy);
    return total;
}

uint32_t buildControllerPlug(uint8_t* f, int index, bool plugged) {
    const uint32_t total = startBody(f, frame::kClientGameController, plugged ? 1 : 2, 4);
    f[22] = static_cast<uint8_t>(index);
    return total;
}

// Bits without a row, such as 0x0400, are dropped. A with D-pad up, 0x1001, sets bits 0 and 10 and
// gives 0x0401.
uint32_t wireControllerButtons(uint16_t b) {
    static const struct {
        uint16_t xinput;
        int bit;
    } kMap[] = {
        {0x1000, 0}, {0x2000, 1}, {0x4000, 2}, {0x8000, 3},  {0x0100, 4},  {0x0200, 5},  {0x0020, 6},
        {0x0010, 7}, {0x0040, 8}, {0x0080, 9}, {0x0001, 10}, {0x0002, 11}, {0x0004, 12}, {0x0008, 13},
    };
    uint32_t wire = 0;
    for (const auto& m : kMap)
        if (b & m.xinput) wire |= 1u << m.bit;
    return wire;
}

uint16_t wireTrigger(uint8_t t) {
    // t / 255 scaled to 65535 and truncated is exactly t * 257 for every byte.
    return static_cast<uint16_t>(t * 257u);
}

uint32_t buildControllerState(uint8_t* f, int index, const XINPUT_GAMEPAD& s) {
    const uint32_t total = startBody(f, frame::kClientGameController, 3, 20);
    f[22] = static_cast<uint8_t>(index);
    writeU32(f + 24, wireControllerButtons(s.wButtons));
    writeU16(f + 28, static_cast<uint16_t>(s.sThumbLX));
    writeU16(f + 30, static_cast<uint16_t>(s.sThumbLY));
    writeU16(f + 32, static_cast<uint16_t>(s.sThumbRX));
    writeU16(f + 34, static_cast<uint16_t>(s.sThumbRY));
    writeU16(f + 36, wireTrigger(s.bLeftTrigger));
    writeU16(f + 38, wireTrigger(s.bRightTrigger));
    return total;
}

uint32_t buildImeText(uint8_t* f, const uint32_t* units, int count) {
    if (units == nullptr || count <= 0 || count > kMaxImeUnits) return 0;
    // One extra 4-byte unit holds the count, at offset 21, so 255 units make a body of 1024 bytes.
    // The limit of 255 keeps the count within its single byte.
    const uint32_t total = startBody(f, frame::kClientIme, 1, static_cast<uint16_t>((count + 1) * 4));
    f[21] = static_cast<uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        const uint32_t u = units[i];
        // For example, 0x00004E2D is sent as 0x4E2D0000.
        writeU32(f + 24 + 4 * i, (u << 16) | (u >> 16));
    }
    return total;
}

uint32_t buildMicrophone(uint8_t* f, const uint8_t* packet, unsigned length) {
    if (packet == nullptr || length <= kMicrophoneHeader || length > kMaxMicrophonePacket) return 0;
    const unsigned dataLength = length - kMicrophoneHeader;
    // The packet's 12-byte header is not copied but rewritten as 16 bytes at 16 to 31; with the 16
    // before them and 8 after the audio that makes 40. The audio length gets a 32-bit field, since
    // it can reach 1047540 and the 16-bit length of startBody could not hold it.
    const uint32_t total = dataLength + 40;
    writeFrameHeader(f, frame::kClientMicrophone, total);
    writeU16(f + 16, 1);
    f[18] = 1;
    f[19] = packet[0];
    writeU32(f + 20, frame::readU32(packet + 4));
    f[24] = packet[8];
    f[25] = 0;
    writeU16(f + 26, 0);
    writeU32(f + 28, dataLength);
    std::memcpy(f + 32, packet + kMicrophoneHeader, dataLength);
    return total;
}

}  // namespace cg::client::game::msg
