/*
 * Turns the raw bytes of a cursor message into an Image that points into those same bytes, so the
 * caller's buffer must outlive the result. parse goes from the cheapest check to the exact length
 * check and fills the output after the last of them; errorName supplies the log text for a
 * refusal.
 */
#include "player/ui/game/gamewindow/cursor_image.h"

namespace cursor_image {

namespace {

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters.
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t i32(const uint8_t* p) { return static_cast<int32_t>(u32(p)); }

}  // namespace

Error parse(const uint8_t* data, size_t length, Image* out) {
    if (!data || length < kHeaderBytes) return Error::kTooShort;
    const int32_t width = i32(data + 52);
    const int32_t height = i32(data + 56);
    const int32_t bytesPerLine = i32(data + 60);
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return Error::kBadSize;
    // A width of 32 needs at least 128. A negative value fails here too, so the unsigned cast
    // below gets a positive number.
    if (static_cast<int64_t>(bytesPerLine) < 4 * static_cast<int64_t>(width)) return Error::kBadStride;
    // For 32 x 32 with 128 bytes per line: 72 + 128 x 32 = 4168.
    const uint64_t want = kHeaderBytes + static_cast<uint64_t>(bytesPerLine) * static_cast<uint64_t>(height);
    if (static_cast<uint64_t>(length) != want) return Error::kLengthMismatch;
    Image img;
    img.index = u32(data + 12);
    img.hotX = i32(data + 40);
    img.hotY = i32(data + 44);
    img.width = width;
    img.height = height;
    img.bytesPerLine = bytesPerLine;
    img.pixels = data + kHeaderBytes;
    *out = img;
    return Error::kOk;
}

const char* errorName(Error e) {
    switch (e) {
        case Error::kOk:
            return "ok";
        case Error::kTooShort:
            return "shorter than the header";
        case Error::kBadSize:
            return "width or height out of range";
        case Error::kBadStride:
            return "bytes per line below 4 x width";
        case Error::kLengthMismatch:
            return "length differs from the header";
    }
    return "unknown";
}

}  // namespace cursor_image
