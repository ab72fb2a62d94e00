/*
 * Measures, reads and builds stream-protocol frames held in byte buffers, with multi-byte numbers
 * in big-endian order. streamFrameLength works out a frame's total length from its first bytes and
 * lets whole() turn that into complete, incomplete or refused. A frame measured as complete can go
 * to parseStreamHandshake, while buildStreamHandshake writes the same layout the parser reads.
 * Nothing is kept between calls, so a caller short of bytes simply asks again with a longer
 * buffer.
 */
#include "tests/peers/relay_proxy/stream_frames.h"

namespace relay_proxy {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before the shift, because a promoted int shifted by 24 could run into its
// sign bit. Like the other getters it does no bounds check; the caller makes sure the bytes are
// there.
uint32_t get32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint64_t get64(const uint8_t* p) { return (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4); }
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}

int64_t whole(uint64_t length, size_t size) {
    // The limit is tested before the size, so an oversized frame is refused as soon as its header
    // is known instead of being waited for.
    if (length > kMaxStreamFrame) return -1;
    return length <= size ? static_cast<int64_t>(length) : 0;
}

}  // namespace

int64_t streamFrameLength(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0]) {
        case kFrameHandshake: {
            if (size < 10) return 0;
            const int mode = get16(data + 4) & 3;
            // Held in 64 bits so that adding the header size to a 32-bit length cannot wrap.
            const uint64_t first = get32(data + 6);
            if (mode == 0) return -1;
            if (mode == 1 || mode == 2) return whole(10 + first, size);
            if (10 + first > kMaxStreamFrame) return -1;
            // Mode 3 has a second length behind the options. With 5 option bytes it sits at offset
            // 15, so 19 bytes are needed to read it; a 20-byte payload then makes the frame 14 + 5
            // + 20 = 39 bytes.
            if (size < 14 + first) return 0;
            return whole(14 + first + get32(data + 10 + first), size);
        }
        case kFrameKeepAlive:
            return whole(8, size);
        case kFrameAck:
            return whole(4, size);
        case kFrameSack:
            if (size < 5) return 0;
            // The count byte gives the number of 8-byte entries: 3 of them make a frame of 5 + 24
            // = 29 bytes.
            return whole(5 + 8u * data[4], size);
        case kFrameControl:
            if (size < 8) return 0;
            return whole(8 + static_cast<uint64_t>(get32(data + 4)), size);
        case kFrameSection: {
            if (size < 8) return 0;
            const uint8_t flags = data[1];
            const int position = flags & 0x0C;
            if (position == 0x0C) return -1;
            // The low two flag bits choose 16, 32, 48 or 64 KiB. Only position 0x08 carries its
            // own length: flags 0x01 give 8 + 32768 bytes, flags 0x09 with a length field of 100
            // give 108.
            const uint64_t sectionSize = 16384u * ((flags & 3) + 1u);
            return whole(8 + (position == 0x08 ? get16(data + 6) : sectionSize), size);
        }
        case kFrameLarge:
            if (size < 12) return 0;
            return whole(12 + get64(data + 4), size);
        case kFrameTiny:
            if (size < 6) return 0;
            return whole(6 + static_cast<uint64_t>(get16(data + 4)), size);
        case kFrameStream:
            if (size < 4) return 0;
            // The length is 24 bits wide: bytes 00 01 2C mean 300, so the frame is 304 bytes long.
            return whole(4 + ((static_cast<uint64_t>(data[1]) << 16) | (data[2] << 8) | data[3]), size);
        default:
            return -1;
    }
}

bool parseStreamHandshake(const uint8_t* frame, size_t length, StreamHandshake& out) {
    if (length < 10 || frame[0] != kFrameHandshake) return false;
    // Clears what an earlier parse left, so absent options show their defaults. After a false
    // return, out may be partly filled.
    out = StreamHandshake();
    out.version = frame[1];
    out.channelId = get16(frame + 2);
    out.mode = get16(frame + 4) & 3;
    const uint32_t first = get32(frame + 6);
    size_t pos = 10;
    // In mode 2 the first length counts payload bytes; in the other modes it counts option bytes.
    if (out.mode == 2) {
        if (pos + first > length) return false;
        out.payload.assign(frame + pos, frame + pos + first);
        return true;
    }
    if (pos + first > length) return false;
    const size_t end = pos + first;
    while (pos < end) {
        // An option is a type byte, a 16-bit length and the value. One or two bytes left over
        // cannot hold that head, so the frame is refused.
        if (end - pos < 3) return false;
        const uint8_t type = frame[pos];
        const uint16_t len = get16(frame + pos + 1);
        pos += 3;
        if (end - pos < len) return false;
        const uint8_t* v = frame + pos;
        if (type == 1) out.userId.assign(v, v + len);
        // An option of unknown type, or of a known type with an unexpected length, is stepped over
        // without failing the parse; a repeated option overwrites the earlier value.
        if (type == 2 && len == 2) {
            out.hasInitGroup = true;
            out.initGroup = get16(v);
        }
        if (type == 3 && len == 4) out.sessionTime = get32(v);
        if (type == 4 && len == 1) out.sessionType = v[0];
        pos += len;
    }
    if (out.mode == 3) {
        if (pos + 4 > length) return false;
        const uint32_t p = get32(frame + pos);
        pos += 4;
        if (pos + p > length) return false;
        out.payload.assign(frame + pos, frame + pos + p);
    }
    return true;
}

std::vector<uint8_t> buildStreamHandshake(uint8_t version, uint16_t channelId,
                                          const StreamHandshake& fields) {
    // Options are collected first because their total size goes in front of them. An init group of
    // 7 alone gives 02 00 02 00 07, so the length field holds 5. The version, channel and mode
    // inside fields are not used.
    std::vector<uint8_t> options;
    if (fields.hasInitGroup) {
        options.push_back(2);
        put16(options, 2);
        put16(options, fields.initGroup);
    }
    if (!fields.userId.empty()) {
        options.push_back(1);
        put16(options, static_cast<uint16_t>(fields.userId.size()));
        options.insert(options.end(), fields.userId.begin(), fields.userId.end());
    }
    if (fields.sessionTime != 0) {
        options.push_back(3);
        put16(options, 4);
        put32(options, fields.sessionTime);
    }
    // Type 0 is a real value and is written; only a negative one means absent. A session time of 0
    // is left out and reads back as the default 0.
    if (fields.sessionType >= 0) {
        options.push_back(4);
        put16(options, 1);
        options.push_back(static_cast<uint8_t>(fields.sessionType));
    }
    const bool withPayload = !fields.payload.empty();
    std::vector<uint8_t> frame;
    frame.push_back(kFrameHandshake);
    frame.push_back(version);
    put16(frame, channelId);
    put16(frame, withPayload ? 3 : 1);
    put32(frame, static_cast<uint32_t>(options.size()));
    frame.insert(frame.end(), options.begin(), options.end());
    if (withPayload) {
        put32(frame, static_cast<uint32_t>(fields.payload.size()));
        frame.insert(frame.end(), fields.payload.begin(), fields.payload.end());
    }
    return frame;
}

}  // namespace relay_proxy
