/*
 * Finds one-colour areas in a window's picture with a flood fill, and writes a picture out as an
 * image file. Both read the same row-by-row pixels, but only the search checks that their number
 * matches the width and height.
 */
#include "tests/peers/testbed/window_picture.h"

#include <algorithm>
#include <cstdio>

namespace testbed {

std::vector<PictureBox> regionsOf(const WindowPicture& picture, uint32_t rgb, int minWidth, int minHeight) {
    std::vector<PictureBox> out;
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height))
        return out;
    // Shared by all the fills, so a region is walked once, from its topmost row's leftmost pixel.
    std::vector<bool> seen(picture.pixels.size(), false);
    std::vector<size_t> stack;
    const size_t width = static_cast<size_t>(picture.width);
    for (size_t start = 0; start < picture.pixels.size(); ++start) {
        if (seen[start] || picture.pixels[start] != rgb) continue;
        // An inside-out box, so that the first pixel popped sets all four sides.
        int left = picture.width, top = picture.height, right = -1, bottom = -1;
        seen[start] = true;
        stack.push_back(start);
        while (!stack.empty()) {
            const size_t at = stack.back();
            stack.pop_back();
            const int x = static_cast<int>(at % width), y = static_cast<int>(at / width);
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            auto visit = [&](size_t next) {
                if (!seen[next] && picture.pixels[next] == rgb) {
                    // Marked when pushed, not when popped, so a pixel with several matching
                    // neighbours enters the stack once.
                    seen[next] = true;
                    stack.push_back(next);
                }
            };
            // The edge tests keep a step left or right from wrapping into the neighbouring row,
            // and one up or down inside the picture.
            if (x > 0) visit(at - 1);
            if (x + 1 < picture.width) visit(at + 1);
            if (y > 0) visit(at - width);
            if (y + 1 < picture.height) visit(at + width);
        }
        // Both edges are inclusive, hence the + 1: columns 1 to 7 make a width of 7.
        const PictureBox box{left, top, right - left + 1, bottom - top + 1};
        if (box.width >= minWidth && box.height >= minHeight) out.push_back(box);
    }
    std::sort(out.begin(), out.end(),
              [](const PictureBox& a, const PictureBox& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return out;
}

bool writePpm(const WindowPicture& picture, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    std::fprintf(file, "P6\n%d %d\n255\n", picture.width, picture.height);
    std::vector<unsigned char> row(static_cast<size_t>(picture.width) * 3);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint32_t p = picture.at(x, y);
            // The casts keep the low byte: 0x2b6cff is written as 2b, 6c, ff, and bits above the
            // red are dropped.
            row[static_cast<size_t>(x) * 3] = static_cast<unsigned char>(p >> 16);
            row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>(p >> 8);
            row[static_cast<size_t>(x) * 3 + 2] = static_cast<unsigned char>(p);
        }
        std::fwrite(row.data(), 1, row.size(), file);
    }
    return std::fclose(file) == 0;
}

}  // namespace testbed
