/*
 * Checks byte-order writers, readers and range functions against byte lists written out by hand,
 * so the expected results do not depend on the host's order. Negative values show that the sign
 * survives in both directions. The range test picks lengths and offsets that reach the three ways
 * byteorder_change works, then ends with calls that must change nothing.
 */
#include "gamelink/util/byteorder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Copies raw bytes into a vector so that EXPECT_EQ compares by content and prints both sides on a
// mismatch.
std::vector<uint8_t> bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST(GamelinkByteOrder, WritersPutTheMostSignificantByteFirst) {
    uint8_t out[8];
    byteorder_u16_l2n(out, 0x0102);
    EXPECT_EQ(bytes(out, 2), (std::vector<uint8_t>{1, 2}));
    byteorder_s16_l2n(out, -2);
    EXPECT_EQ(bytes(out, 2), (std::vector<uint8_t>{0xff, 0xfe}));
    byteorder_u32_l2n(out, 0x01020304);
    EXPECT_EQ(bytes(out, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    byteorder_s32_l2n(out, -2);
    EXPECT_EQ(bytes(out, 4), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xfe}));
    byteorder_u64_l2n(out, 0x0102030405060708ULL);
    EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Just the sign bit is set, so it must land in the top bit of the first byte.
    byteorder_s64_l2n(out, INT64_MIN);
    EXPECT_EQ(bytes(out, 8), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0, 0}));
    byteorder_u8_l2n(out, 0xab);
    // Written at out + 1, so the comparison also shows that it left the byte before it alone.
    byteorder_s8_12n(out + 1, -1);
    EXPECT_EQ(bytes(out, 2), (std::vector<uint8_t>{0xab, 0xff}));
}

TEST(GamelinkByteOrder, ReadersStoreTheHostValue) {
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint16_t u16 = 0;
    byteorder_u16_n2l(in, &u16);
    EXPECT_EQ(u16, 0x0102);
    uint32_t u32 = 0;
    byteorder_u32_n2l(in, &u32);
    EXPECT_EQ(u32, 0x01020304u);
    uint64_t u64 = 0;
    byteorder_u64_n2l(in, &u64);
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    // This is -2 in 64 bits. Its last 4, 2 and 1 bytes are also -2 in those widths, hence the
    // offsets 4, 6 and 7.
    const uint8_t negative[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    int16_t s16 = 0;
    byteorder_s16_n2l(negative + 6, &s16);
    EXPECT_EQ(s16, -2);
    int32_t s32 = 0;
    byteorder_s32_n2l(negative + 4, &s32);
    EXPECT_EQ(s32, -2);
    int64_t s64 = 0;
    byteorder_s64_n2l(negative, &s64);
    EXPECT_EQ(s64, -2);
    int8_t s8 = 0;
    byteorder_s8_n2l(negative + 7, &s8);
    EXPECT_EQ(s8, -2);

    // In place: the value read over its own bytes.
    uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    byteorder_u64_n2l(buffer, buffer);
    uint64_t inPlace;
    // memcpy reads the value without treating a byte array as a uint64_t object.
    std::memcpy(&inPlace, buffer, 8);
    EXPECT_EQ(inPlace, 0x0102030405060708ULL);
}

TEST(GamelinkByteOrder, ChangeAndCopyWorkOnOverlappingRanges) {
    // Lengths 1, 3 and 8 take the stack copy, with 8 as its limit; 13 takes the in-place swap.
    for (unsigned len : {1u, 3u, 8u, 13u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len);
        for (unsigned i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i + 1);
        // Built before the call, since byteorder_change overwrites data.
        std::vector<uint8_t> reversed(data.rbegin(), data.rend());
        byteorder_change(data.data(), data.data(), len);
        EXPECT_EQ(data, reversed);
    }
    // Shifted overlap: dst two bytes into src.
    uint8_t shifted[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
    // Ten bytes with different pointers go through the heap copy. Reversing directly would
    // overwrite source bytes not yet read.
    byteorder_change(shifted + 2, shifted, 10);
    EXPECT_EQ(bytes(shifted + 2, 10), (std::vector<uint8_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    uint8_t copy[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    // A plain forward loop would read back its own output and give 1, 2 four times over.
    byteorder_copy(copy + 2, copy, 6);
    EXPECT_EQ(bytes(copy, 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 6}));

    // Null pointers and a zero length do nothing.
    byteorder_change(nullptr, copy, 4);
    byteorder_copy(copy, nullptr, 4);
    byteorder_u32_l2n(nullptr, 1);
    byteorder_u32_n2l(nullptr, copy);
    byteorder_change(copy, copy, 0);
    // The same bytes as after byteorder_copy above, so none of the calls in between wrote to copy.
    EXPECT_EQ(bytes(copy, 8), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
