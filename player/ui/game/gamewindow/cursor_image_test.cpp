/*
 * Feeds cursor_image::parse with generated messages and checks both the verdict and the output.
 * image() writes a consistent header and then sets the total length independently, so a case can
 * pair a valid header with a wrong length. One test walks a table of good and bad headers, the
 * other reads back the fields of a good one.
 */
#include "player/ui/game/gamewindow/cursor_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Lowest byte first, as the parser reads it: 0xC0FFEE is stored as EE FF C0 00.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A header announcing the given fields, padded or cut to `length` bytes.
std::vector<uint8_t> image(int32_t w, int32_t h, int32_t bpl, size_t length) {
    // Starts with at least 72 bytes so that the header writes below stay inside the vector; the
    // resize afterwards cuts it to lengths such as 71 or 0.
    std::vector<uint8_t> b(length < 72 ? 72 : length, 0x5A);
    put32(b, 12, 0xC0FFEE);
    put32(b, 40, 3);
    put32(b, 44, 4);
    put32(b, 52, static_cast<uint32_t>(w));
    put32(b, 56, static_cast<uint32_t>(h));
    put32(b, 60, static_cast<uint32_t>(bpl));
    b.resize(length);
    return b;
}

TEST(CursorImage, ChecksEveryFieldBeforeUse) {
    using cursor_image::Error;
    struct Case {
        const char* what;
        int32_t w, h, bpl;
        size_t length;
        Error want;
    } cases[] = {
        {"32x32 in exactly 4168 bytes", 32, 32, 128, 4168, Error::kOk},
        {"padded rows", 3, 2, 16, 72 + 32, Error::kOk},
        {"one byte short", 32, 32, 128, 4167, Error::kLengthMismatch},
        {"one byte long", 32, 32, 128, 4169, Error::kLengthMismatch},
        {"header only", 32, 32, 128, 72, Error::kLengthMismatch},
        {"shorter than the header", 32, 32, 128, 71, Error::kTooShort},
        {"nothing", 32, 32, 128, 0, Error::kTooShort},
        {"huge width", 0x7FFFFFFF, 1, 4, 76, Error::kBadSize},
        {"width past the limit", 1025, 1, 4100, 72 + 4100, Error::kBadSize},
        {"negative height", 32, -1, 128, 4168, Error::kBadSize},
        {"zero width", 0, 32, 128, 4168, Error::kBadSize},
        {"short bytes per line", 32, 32, 127, 72 + 127 * 32, Error::kBadStride},
        {"negative bytes per line", 32, 32, -128, 4168, Error::kBadStride},
        // 0x40000000 x 4 wraps to 0 in 32 bits: the length must not match.
        {"bytes per line that wraps", 1, 4, 0x40000000, 72, Error::kLengthMismatch},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = image(c.w, c.h, c.bpl, c.length);
        cursor_image::Image img;
        // A mark no accepted image can carry, since widths start at 1; if it survives a refusal,
        // the output was left alone.
        img.width = -7;
        const Error got = cursor_image::parse(bytes.data(), bytes.size(), &img);
        EXPECT_EQ(got, c.want) << c.what << ": " << cursor_image::errorName(got);
        if (c.want != Error::kOk) {
            EXPECT_EQ(img.width, -7) << c.what << ": output written on refusal";
        }
    }
}

TEST(CursorImage, ReadsTheHeaderFields) {
    const std::vector<uint8_t> bytes = image(32, 32, 128, 4168);
    cursor_image::Image img;
    ASSERT_EQ(cursor_image::parse(bytes.data(), bytes.size(), &img), cursor_image::Error::kOk);
    EXPECT_EQ(img.index, 0xC0FFEEu);
    EXPECT_EQ(img.hotX, 3);
    EXPECT_EQ(img.hotY, 4);
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.height, 32);
    EXPECT_EQ(img.bytesPerLine, 128);
    // Equal addresses show that the pixels are not copied: the Image borrows the vector's memory.
    EXPECT_EQ(img.pixels, bytes.data() + 72);
    // The length alone would pass the header check, so this refusal comes from the null pointer.
    EXPECT_EQ(cursor_image::parse(nullptr, 4168, &img), cursor_image::Error::kTooShort);
}

}  // namespace
