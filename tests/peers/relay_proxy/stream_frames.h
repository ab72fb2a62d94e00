#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The relay proxy's own reading of stream-protocol frames, independent of the
// client's stream core: how long the frame at the start of a buffer is, and
// the fields of a handshake.
namespace relay_proxy {

enum StreamFrameType : uint8_t {
    kFrameHandshake = 0x01,
    kFrameKeepAlive = 0x02,
    kFrameAck = 0x04,
    kFrameSack = 0x05,
    kFrameControl = 0x06,
    kFrameSection = 0x81,
    kFrameLarge = 0x82,
    kFrameTiny = 0x83,
    kFrameStream = 0x84,
};

// Largest frame the proxy accepts (a 10 MiB group and its header).
constexpr uint64_t kMaxStreamFrame = 0xA00000 + 64;

// Length of the frame at the start of data: the whole frame's length when
// size holds it all, 0 when more bytes are needed, -1 when the bytes are no
// frame (unknown type, handshake mode 0, a section position 0x0C, a length
// beyond kMaxStreamFrame). Never reads past size.
int64_t streamFrameLength(const uint8_t* data, size_t size);

// A handshake frame's fields.
struct StreamHandshake {
    uint8_t version = 0;
    uint16_t channelId = 0;
    int mode = 0;  // 1 options, 2 payload, 3 both
    bool hasInitGroup = false;
    uint16_t initGroup = 0;       // option 2
    std::vector<uint8_t> userId;  // option 1
    int sessionType = -1;         // option 4, -1 when absent
    uint32_t sessionTime = 0;     // option 3
    std::vector<uint8_t> payload;
};

// Reads a whole handshake frame (as measured by streamFrameLength); false when
// its options do not add up.
bool parseStreamHandshake(const uint8_t* frame, size_t length, StreamHandshake& out);

// A handshake frame: the version given, mode 3 (mode 1 without payload), the
// options in the order given by the caller: option 2 first when initGroup is
// set, then user id, session time and type when present.
std::vector<uint8_t> buildStreamHandshake(uint8_t version, uint16_t channelId, const StreamHandshake& fields);

}  // namespace relay_proxy
