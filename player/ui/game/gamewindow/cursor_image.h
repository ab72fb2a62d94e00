#pragma once

// The server's cursor image as the game window reads it: a 72-byte header
// (u32 cursor index at 12, hot spot x at 40 and y at 44, width at 52,
// height at 56, bytes per line at 60, all 32-bit little-endian; the other
// bytes are not read) followed by bytes-per-line x height bytes of 32-bit
// ARGB pixels, top row first.
//
// The bytes come from the game server: every field is checked before the
// pixels are used, sizes in 64-bit arithmetic so that no product wraps.
//
// Threads: pure functions.

#include <cstddef>
#include <cstdint>

namespace cursor_image {

constexpr size_t kHeaderBytes = 72;
// Larger than any cursor a desktop shows (256 x 256 at high DPI), small
// enough that one image stays within a few MiB.
constexpr int32_t kMaxSide = 1024;

enum class Error {
    kOk = 0,
    kTooShort,        // fewer than 72 bytes
    kBadSize,         // width or height not in 1..kMaxSide
    kBadStride,       // bytes per line below 4 x width
    kLengthMismatch,  // length is not 72 + bytes per line x height
};

struct Image {
    uint32_t index = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerLine = 0;
    const uint8_t* pixels = nullptr;  // into the caller's buffer, after the header
};

// Reads and checks one image; `out` is written only on kOk.
Error parse(const uint8_t* data, size_t length, Image* out);

const char* errorName(Error e);

}  // namespace cursor_image
