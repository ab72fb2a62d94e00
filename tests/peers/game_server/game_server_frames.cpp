#include "tests/peers/game_server/game_server_frames.h"

#include <algorithm>

namespace game_server {

namespace {
constexpr uint32_t kMagic = 0x19901113;
constexpr uint32_t kTail = 0x20200413;
// The client writes frames of 25 to 1 MiB bytes.
constexpr uint32_t kClientMin = 25;
constexpr uint32_t kClientMax = 0x100000;
}  // namespace

void putU16(Bytes& b, size_t offset, uint16_t v) {
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

void putU32(Bytes& b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Bytes frame(uint32_t type, const Bytes& payload) {
    const uint32_t total = static_cast<uint32_t>(payload.size() + 24);
    Bytes f(total);
    putU32(f, 0, kMagic);
    putU32(f, 4, 1);
    putU32(f, 8, total);
    putU32(f, 12, type);
    std::copy(payload.begin(), payload.end(), f.begin() + 16);
    putU32(f, total - 8, total);
    putU32(f, total - 4, kTail);
    return f;
}

Bytes bodyFrame(uint32_t type, uint16_t subType, const Bytes& body) {
    Bytes payload(4 + body.size());
    putU16(payload, 0, subType);
    putU16(payload, 2, static_cast<uint16_t>(body.size()));
    std::copy(body.begin(), body.end(), payload.begin() + 4);
    return frame(type, payload);
}

Bytes videoFrame(uint32_t index, const Bytes& data, uint16_t version, uint8_t codec) {
    Bytes payload(192 + data.size());
    putU16(payload, 0, version);
    payload[3] = codec;
    putU32(payload, 4, index);
    putU16(payload, 40, 1920);
    putU16(payload, 42, 1080);
    payload[44] = index == 0 ? 1 : 2;
    putU32(payload, 48, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), payload.begin() + 192);
    return frame(1, payload);
}

Bytes audioFrame(uint8_t streamId, const Bytes& data, uint16_t version) {
    Bytes payload(16 + data.size());
    putU16(payload, 0, version);
    payload[2] = streamId;
    putU32(payload, 12, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), payload.begin() + 16);
    return frame(2, payload);
}

void ClientFrameSplitter::feed(const uint8_t* data, size_t length, std::vector<ClientFrame>& out) {
    if (m_malformed) return;
    m_pending.insert(m_pending.end(), data, data + length);
    size_t pos = 0;
    while (m_pending.size() - pos >= 16) {
        const uint8_t* p = m_pending.data() + pos;
        const uint32_t total = getU32(p + 8);
        if (getU32(p) != kMagic || getU32(p + 4) != 1 || total < kClientMin || total > kClientMax) {
            m_malformed = true;
            break;
        }
        if (m_pending.size() - pos < total) break;
        if (getU32(p + total - 8) != total || getU32(p + total - 4) != kTail) {
            m_malformed = true;
            break;
        }
        ClientFrame f;
        f.type = getU32(p + 12);
        f.payload.assign(p + 16, p + total - 8);
        f.plain = f.payload;
        out.push_back(std::move(f));
        pos += total;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace game_server
