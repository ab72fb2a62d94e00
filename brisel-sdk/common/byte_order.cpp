/*
 * Stores and loads integers most significant byte first; shifting values instead of copying their
 * memory gives the same bytes on hosts of either byte order.
 */
#include "brisel-sdk/common/byte_order.h"

#include <cstring>

namespace brisel {

namespace {

template <typename U>
void putBig(uint8_t* dst, U value) {
    if (dst == nullptr) return;
    // Runs from the last byte to the first because the low byte is split off each time: 0x1234
    // puts 0x34 in dst[1], then 0x12 in dst[0].
    for (int i = static_cast<int>(sizeof(U)) - 1; i >= 0; --i) {
        dst[i] = static_cast<uint8_t>(value & 0xFF);
        value = static_cast<U>(value >> 8);
    }
}

template <typename U>
void getBig(const uint8_t* src, U* out) {
    if (src == nullptr || out == nullptr) return;
    U value = 0;
    // Bytes 0x12, 0x34 give 0x12, then 0x1234. The value is complete before out is written, which
    // is what permits overlap.
    for (size_t i = 0; i < sizeof(U); ++i) value = static_cast<U>((value << 8) | src[i]);
    // memcpy: the target may be unaligned or overlap the source.
    std::memcpy(out, &value, sizeof(U));
}

}  // namespace

void putUint8(uint8_t* dst, uint8_t value) {
    if (dst != nullptr) *dst = value;
}
void putUint16(uint8_t* dst, uint16_t value) { putBig(dst, value); }
void putUint32(uint8_t* dst, uint32_t value) { putBig(dst, value); }
void putUint64(uint8_t* dst, uint64_t value) { putBig(dst, value); }

void getUint16(const uint8_t* src, uint16_t* out) { getBig(src, out); }
void getUint32(const uint8_t* src, uint32_t* out) { getBig(src, out); }
void getUint64(const uint8_t* src, uint64_t* out) { getBig(src, out); }

}  // namespace brisel
