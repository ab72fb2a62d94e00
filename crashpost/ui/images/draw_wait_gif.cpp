// Writes the wait box's animation, an animated GIF drawn here at build time
// so the tree holds no binary image: a track with a run of blocks moving
// along it, looping forever.
//
// Usage: crashpost_draw_wait_gif <output.gif>
//
// The pixel data is LZW-coded the simple way: 9-bit codes, one per pixel,
// with a clear code before the code table could grow a bit wider. Any GIF
// reader decodes that; it is larger than a real LZW coder's output, which a
// picture of a few kilobytes can afford.

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 240;
constexpr int kHeight = 14;
constexpr int kFrames = 12;
// Hundredths of a second per frame; the box never shows a frame shorter than 100 ms.
constexpr int kDelayHundredths = 10;

// Palette indices.
enum : uint8_t { kBack = 0, kTrack = 1, kBorder = 2, kBlock = 3, kBlockEdge = 4 };
const uint8_t kPalette[][3] = {
    {0xFF, 0xFF, 0xFF}, {0xEE, 0xF1, 0xF5}, {0xB8, 0xC2, 0xCC}, {0x2F, 0xB4, 0xE3}, {0x1C, 0x8C, 0xB8}};

void put16(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

std::vector<uint8_t> drawFrame(int frame) {
    std::vector<uint8_t> pixels(kWidth * kHeight, kBack);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool edge = y == 0 || y == kHeight - 1 || x == 0 || x == kWidth - 1;
            pixels[y * kWidth + x] = edge ? kBorder : kTrack;
        }
    }
    // Five blocks of 12 px with 4 px gaps, moving a whole cycle of the track
    // over the frames.
    const int blockWidth = 12, step = 16, run = 5;
    const int travel = kWidth + run * step;
    const int start = frame * travel / kFrames - run * step;
    for (int b = 0; b < run; ++b) {
        const int left = start + b * step;
        for (int x = left; x < left + blockWidth; ++x) {
            if (x < 2 || x >= kWidth - 2) continue;
            for (int y = 2; y < kHeight - 2; ++y) {
                const bool rim = y == 2 || y == kHeight - 3 || x == left || x == left + blockWidth - 1;
                pixels[y * kWidth + x] = rim ? kBlockEdge : kBlock;
            }
        }
    }
    return pixels;
}

// The image data: minimum code size 8, then sub-blocks of at most 255 bytes.
void putImageData(std::vector<uint8_t>& out, const std::vector<uint8_t>& pixels) {
    constexpr int kCodeBits = 9;
    constexpr uint32_t kClear = 256, kEnd = 257;
    // A decoder widens its codes once 512 - 258 entries exist; a clear well
    // before that keeps them 9 bits wide.
    constexpr size_t kCodesPerClear = 200;
    std::vector<uint8_t> bytes;
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    auto emit = [&](uint32_t code) {
        bitBuffer |= code << bitCount;
        bitCount += kCodeBits;
        while (bitCount >= 8) {
            bytes.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));
            bitBuffer >>= 8;
            bitCount -= 8;
        }
    };
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % kCodesPerClear == 0) emit(kClear);
        emit(pixels[i]);
    }
    emit(kEnd);
    if (bitCount > 0) bytes.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));

    out.push_back(8);
    for (size_t at = 0; at < bytes.size(); at += 255) {
        const size_t n = bytes.size() - at < 255 ? bytes.size() - at : 255;
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), bytes.begin() + static_cast<long>(at),
                   bytes.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output.gif>\n", argv[0]);
        return 64;
    }
    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    put16(gif, kWidth);
    put16(gif, kHeight);
    gif.push_back(0xF7);  // global colour table of 256 entries
    gif.push_back(kBack);
    gif.push_back(0);
    for (int i = 0; i < 256; ++i) {
        const size_t n = sizeof(kPalette) / sizeof(kPalette[0]);
        const uint8_t* rgb = kPalette[static_cast<size_t>(i) < n ? i : 0];
        gif.insert(gif.end(), rgb, rgb + 3);
    }
    // Loop forever.
    const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                            'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    gif.insert(gif.end(), loop, loop + sizeof(loop));
    for (int frame = 0; frame < kFrames; ++frame) {
        gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x04});  // graphic control: keep the frame, no transparency
        put16(gif, kDelayHundredths);
        gif.insert(gif.end(), {0x00, 0x00});
        gif.push_back(0x2C);
        put16(gif, 0);
        put16(gif, 0);
        put16(gif, kWidth);
        put16(gif, kHeight);
        gif.push_back(0x00);
        putImageData(gif, drawFrame(frame));
    }
    gif.push_back(0x3B);

    FILE* file = fopen(argv[1], "wb");
    if (file == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const bool written = fwrite(gif.data(), 1, gif.size(), file) == gif.size();
    return fclose(file) == 0 && written ? 0 : 1;
}
