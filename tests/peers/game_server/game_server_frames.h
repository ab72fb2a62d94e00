#pragma once

// The game server's side of the frame envelope, written from the wire
// layout and independent of the client's reader: little-endian u32 magic
// 0x19901113, version 1, total length, type; the payload; total length
// again and tail magic 0x20200413.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace game_server {

using Bytes = std::vector<uint8_t>;

// One frame: header, payload, trailer.
Bytes frame(uint32_t type, const Bytes& payload);
// A body frame (control 3, output 4, crypto 5, IME 6): u16 sub-type, u16
// body length, the body.
Bytes bodyFrame(uint32_t type, uint16_t subType, const Bytes& body);
// A video frame (type 1): the 192-byte payload header (version, codec at 3,
// frame index at 4, width and height at 40 and 42, frame type at 44, data
// length at 48) and the picture bytes.
Bytes videoFrame(uint32_t index, const Bytes& data, uint16_t version = 2, uint8_t codec = 1);
// An audio frame (type 2): the 16-byte payload header (version, stream id
// at 2, data length at 12) and the AAC bytes.
Bytes audioFrame(uint8_t streamId, const Bytes& data, uint16_t version = 1);

// Little-endian field writers for tests that damage a frame on purpose.
void putU16(Bytes& b, size_t offset, uint16_t v);
void putU32(Bytes& b, size_t offset, uint32_t v);
uint32_t getU32(const uint8_t* p);

struct ClientFrame {
    uint32_t type = 0;
    Bytes payload;           // as it came on the wire
    Bytes plain;             // the payload decrypted, or as it came when plain
    bool encrypted = false;  // the frame's kind was in the negotiated mask
    // Sub-type of a sub-typed plain payload (its first u16), else -1.
    int subType() const { return plain.size() >= 4 ? plain[0] | (plain[1] << 8) : -1; }
};

// Cuts the client's byte stream into frames. The client never sends junk:
// any byte that does not continue a well-formed frame marks the stream
// malformed, and nothing more is read from it.
class ClientFrameSplitter {
public:
    // Appends bytes and moves every completed frame to out.
    void feed(const uint8_t* data, size_t length, std::vector<ClientFrame>& out);
    bool malformed() const { return m_malformed; }

private:
    Bytes m_pending;
    bool m_malformed = false;
};

}  // namespace game_server
