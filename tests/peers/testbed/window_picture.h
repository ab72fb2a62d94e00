#pragma once

// What a window shows, as a person looking at the screen sees it, and the
// places in it filled with one colour: our front end's buttons and fields
// have flat fills of their own, so a runner finds them where the page put
// them, whatever the fonts and the scale made of the layout.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbed {

struct WindowPicture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row

    uint32_t at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x];
    }
};

struct PictureBox {
    int x = 0;  // pixels from the picture's top left
    int y = 0;
    int width = 0;
    int height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// The 4-connected regions of exactly `rgb` whose bounding box is at least
// minWidth x minHeight (text inside a fill leaves it one region), top to
// bottom, then left to right.
std::vector<PictureBox> regionsOf(const WindowPicture& picture, uint32_t rgb, int minWidth, int minHeight);

// The picture as a binary PPM (P6) file; false when it cannot be written.
bool writePpm(const WindowPicture& picture, const char* path);

}  // namespace testbed
