#pragma once

// Value types shared by the cloud configuration, the per-game local settings
// and the game settings controller.

#include <cstdint>
#include <tuple>

namespace cg {
namespace client {
namespace config {

// A display resolution in pixels. Ordered by (width, height).
struct Resolution {
    uint32_t width = 0;
    uint32_t height = 0;
};

inline bool operator==(const Resolution& a, const Resolution& b) {
    return a.width == b.width && a.height == b.height;
}
inline bool operator!=(const Resolution& a, const Resolution& b) { return !(a == b); }
inline bool operator<(const Resolution& a, const Resolution& b) {
    return std::tie(a.width, a.height) < std::tie(b.width, b.height);
}
inline bool operator>(const Resolution& a, const Resolution& b) { return b < a; }

// The highest bit rate allowed for pictures of a size.
struct BitrateLimit {
    uint32_t pixels = 0;   // width times height
    uint32_t bitrate = 0;  // as configured (bits per second)
};

inline bool operator==(const BitrateLimit& a, const BitrateLimit& b) {
    return a.pixels == b.pixels && a.bitrate == b.bitrate;
}

}  // namespace config
}  // namespace client
}  // namespace cg
