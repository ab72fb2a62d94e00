#pragma once

// Byte order for wire formats. The l2n functions write a host value into out
// in network order (most significant byte first); the n2l functions read
// network-order bytes from in and store the host value into out. Every
// function does nothing when a pointer is null and is correct when source
// and destination overlap.

#include "gamelink/gamelink_export.h"

#include <cstdint>

extern "C" {

// dst[i] = src[len-1-i]; in place (dst == src) works.
GAMELINK_API void byteorder_change(void* dst, const void* src, unsigned int len);
GAMELINK_API void byteorder_copy(void* dst, const void* src, unsigned int len);

GAMELINK_API void byteorder_u8_l2n(void* out, uint8_t value);
// The signed 8-bit writer's exported name is spelled with the digits 1 and 2.
GAMELINK_API void byteorder_s8_12n(void* out, int8_t value);
GAMELINK_API void byteorder_u16_l2n(void* out, uint16_t value);
GAMELINK_API void byteorder_s16_l2n(void* out, int16_t value);
GAMELINK_API void byteorder_u32_l2n(void* out, uint32_t value);
GAMELINK_API void byteorder_s32_l2n(void* out, int32_t value);
GAMELINK_API void byteorder_u64_l2n(void* out, uint64_t value);
GAMELINK_API void byteorder_s64_l2n(void* out, int64_t value);

GAMELINK_API void byteorder_u8_n2l(const void* in, void* out);
GAMELINK_API void byteorder_s8_n2l(const void* in, void* out);
GAMELINK_API void byteorder_u16_n2l(const void* in, void* out);
GAMELINK_API void byteorder_s16_n2l(const void* in, void* out);
GAMELINK_API void byteorder_u32_n2l(const void* in, void* out);
GAMELINK_API void byteorder_s32_n2l(const void* in, void* out);
GAMELINK_API void byteorder_u64_n2l(const void* in, void* out);
GAMELINK_API void byteorder_s64_n2l(const void* in, void* out);

}  // extern "C"
