/*
 * Converts between host values and network byte order with shifts, so the code never has to ask
 * which order the host uses. The typed functions go through two templates, toNetwork and
 * fromNetwork, and signed types borrow the unsigned type of the same width. byteorder_change
 * reverses a range of any length and picks its method by length and by whether source and
 * destination are the same.
 */
#include "gamelink/util/byteorder.h"

#include <cstring>
#include <new>

namespace {

// Reverses len bytes through a stack copy, so overlapping ranges are fine.
void reverseInto(void* dst, const void* src, unsigned int len) {
    // Room for 8 bytes, so len must not exceed 8; byteorder_change tests that before calling.
    unsigned char tmp[8];
    std::memcpy(tmp, src, len);
    auto* d = static_cast<unsigned char*>(dst);
    for (unsigned int i = 0; i < len; ++i) d[i] = tmp[len - 1 - i];
}

// Takes the top byte first: for the 16-bit value 0x0102 the shifts are 8 and 0, giving bytes 1 and
// 2. The memcpy lets out have any alignment.
template <class T>
void toNetwork(void* out, T value) {
    if (!out) return;
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
    }
    std::memcpy(out, bytes, sizeof(T));
}

// Each step moves the value up one byte and adds the next: bytes 1, 2 give 1, then 0x0102. T must
// be unsigned so that the shift stays well defined.
template <class T>
void fromNetwork(const void* in, void* out) {
    if (!in || !out) return;
    T value = 0;
    const auto* b = static_cast<const unsigned char*>(in);
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | b[i]);
    std::memcpy(out, &value, sizeof(T));  // in was read whole first, so overlap is fine
}

}  // namespace

extern "C" {

void byteorder_change(void* dst, const void* src, unsigned int len) {
    if (!dst || !src || len == 0) return;
    if (len <= 8) {
        reverseInto(dst, src, len);
        return;
    }
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d == s) {
        // len is at least 9 here, so len - 1 cannot wrap. With 13 bytes, six pairs are swapped and
        // the middle byte stays.
        for (unsigned int i = 0, j = len - 1; i < j; ++i, --j) {
            unsigned char t = d[i];
            d[i] = d[j];
            d[j] = t;
        }
        return;
    }
    // Overlapping but not identical ranges need a copy of the source.
    unsigned char* copy = new (std::nothrow) unsigned char[len];
    // The nothrow form keeps an exception from leaving a C function; without memory, dst stays
    // untouched.
    if (!copy) return;
    std::memcpy(copy, s, len);
    for (unsigned int i = 0; i < len; ++i) d[i] = copy[len - 1 - i];
    delete[] copy;
}

void byteorder_copy(void* dst, const void* src, unsigned int len) {
    if (!dst || !src || len == 0) return;
    std::memmove(dst, src, len);
}

void byteorder_u8_l2n(void* out, uint8_t value) {
    if (out) *static_cast<uint8_t*>(out) = value;
}
void byteorder_s8_12n(void* out, int8_t value) { byteorder_u8_l2n(out, static_cast<uint8_t>(value)); }
void byteorder_u16_l2n(void* out, uint16_t value) { toNetwork(out, value); }
void byteorder_s16_l2n(void* out, int16_t value) { toNetwork(out, static_cast<uint16_t>(value)); }
void byteorder_u32_l2n(void* out, uint32_t value) { toNetwork(out, value); }
void byteorder_s32_l2n(void* out, int32_t value) { toNetwork(out, static_cast<uint32_t>(value)); }
void byteorder_u64_l2n(void* out, uint64_t value) { toNetwork(out, value); }
void byteorder_s64_l2n(void* out, int64_t value) { toNetwork(out, static_cast<uint64_t>(value)); }

void byteorder_u8_n2l(const void* in, void* out) {
    if (in && out) std::memmove(out, in, 1);
}
void byteorder_s8_n2l(const void* in, void* out) { byteorder_u8_n2l(in, out); }
void byteorder_u16_n2l(const void* in, void* out) { fromNetwork<uint16_t>(in, out); }
// Signed readers store the same bits as the unsigned ones: bytes ff fe become 0xfffe, which the
// caller's int16_t reads as -2.
void byteorder_s16_n2l(const void* in, void* out) { fromNetwork<uint16_t>(in, out); }
void byteorder_u32_n2l(const void* in, void* out) { fromNetwork<uint32_t>(in, out); }
void byteorder_s32_n2l(const void* in, void* out) { fromNetwork<uint32_t>(in, out); }
void byteorder_u64_n2l(const void* in, void* out) { fromNetwork<uint64_t>(in, out); }
void byteorder_s64_n2l(const void* in, void* out) { fromNetwork<uint64_t>(in, out); }

}  // extern "C"
