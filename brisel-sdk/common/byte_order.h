#pragma once

#include <cstdint>

// Big-endian (network order) stores and loads of the wire formats. Every
// function does nothing when a pointer is null. Pointers need no alignment;
// for the loads, source and target may overlap.
namespace brisel {

void putUint8(uint8_t* dst, uint8_t value);
void putUint16(uint8_t* dst, uint16_t value);
void putUint32(uint8_t* dst, uint32_t value);
void putUint64(uint8_t* dst, uint64_t value);

void getUint16(const uint8_t* src, uint16_t* out);
void getUint32(const uint8_t* src, uint32_t* out);
void getUint64(const uint8_t* src, uint64_t* out);

}  // namespace brisel
