#pragma once

// The envelope of every frame between the client and the game server, all
// integers little-endian:
//
//   0   u32 magic 0x19901113
//   4   u32 version 1
//   8   u32 total length (header + payload + trailer)
//   12  u32 type
//   16  payload, total - 24 bytes
//   -8  u32 total length again
//   -4  u32 tail magic 0x20200413
//
// Body payload (server types 3 to 6, most client types): u16 sub-type, u16
// body length (= payload length - 4), the body. Video payload: a 192-byte
// header (u16 version 2 at 0, u32 data length at 48) and the picture. Audio
// payload: a 16-byte header (u16 version 1 at 0, stream id at 2, u32 data
// length at 12) and the AAC data.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cg::client::game::frame {

constexpr uint32_t kMagic = 0x19901113;
constexpr uint32_t kTailMagic = 0x20200413;
constexpr uint32_t kVersion = 1;

constexpr uint32_t kHeaderLength = 16;
constexpr uint32_t kTrailerLength = 8;
constexpr uint32_t kEnvelopeLength = kHeaderLength + kTrailerLength;  // 24
// Largest frame the reader takes, bytes.
constexpr uint32_t kMaxReadLength = 0xA00000;
// Largest frame the client writes, bytes; the smallest is 25.
constexpr uint32_t kMaxWriteLength = 0x100000;

// Offsets in the header.
constexpr size_t kOffsetMagic = 0;
constexpr size_t kOffsetVersion = 4;
constexpr size_t kOffsetLength = 8;
constexpr size_t kOffsetType = 12;

// Frame types from the game server.
enum ServerType : uint32_t {
    kServerVideo = 1,
    kServerAudio = 2,
    kServerControl = 3,
    kServerOutput = 4,
    kServerCrypto = 5,
    kServerIme = 6,
};

// Frame types from the client (also the kind that selects encryption).
enum ClientType : uint32_t {
    kClientKeyboard = 1,
    kClientMouse = 2,
    kClientControl = 3,
    kClientGameController = 4,
    kClientCrypto = 5,  // never encrypted
    kClientIme = 6,
    kClientFrameInfo = 7,
    kClientMicrophone = 9,
    kClientShake = 10,
};

constexpr uint32_t kBodyHeaderLength = 4;     // sub-type, body length
constexpr uint32_t kVideoHeaderLength = 192;  // then the picture data
constexpr uint32_t kVideoHeaderVersion = 2;
constexpr size_t kVideoOffsetDataLength = 48;
constexpr uint32_t kAudioHeaderLength = 16;  // then the AAC data
constexpr uint32_t kAudioHeaderVersion = 1;
constexpr size_t kAudioOffsetDataLength = 12;

inline uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void writeU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void writeU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace cg::client::game::frame
