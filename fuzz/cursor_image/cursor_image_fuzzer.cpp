// The cursor image reader takes the game server's bytes: any input is either
// refused or describes pixels that lie wholly inside it, and every pixel
// byte of an accepted image is read (so a read past the buffer is caught).

#include "player/ui/game/gamewindow/cursor_image.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so a read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    cursor_image::Image img;
    if (cursor_image::parse(copy.data(), copy.size(), &img) != cursor_image::Error::kOk) return 0;
    if (img.width < 1 || img.height < 1 || img.bytesPerLine < 4 * img.width) std::abort();
    const uint8_t* end = copy.data() + copy.size();
    if (img.pixels + static_cast<size_t>(img.bytesPerLine) * img.height != end) std::abort();
    unsigned sum = 0;
    for (int32_t y = 0; y < img.height; ++y) {
        const uint8_t* row = img.pixels + static_cast<size_t>(y) * img.bytesPerLine;
        for (int32_t x = 0; x < 4 * img.width; ++x) sum += row[x];
    }
    return static_cast<int>(sum & 0);
}
