/*
 * Checks the byte-order helpers against hand-written byte sequences, at odd offsets, in place and
 * with null pointers.
 */
#include "brisel-sdk/common/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ByteOrder, StoresMostSignificantByteFirst) {
    uint8_t buf[9] = {};
    brisel::putUint8(buf, 0xAB);
    EXPECT_EQ(buf[0], 0xAB);
    brisel::putUint16(buf + 1, 0xFCCF);  // unaligned on purpose
    EXPECT_EQ(buf[1], 0xFC);
    EXPECT_EQ(buf[2], 0xCF);
    brisel::putUint32(buf, 0x01020304u);
    const uint8_t want32[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(buf, want32, 4), 0);
    // Starting at buf + 1, the eight bytes end at index 8, which is why the buffer holds nine.
    brisel::putUint64(buf + 1, 0x0102030405060708ull);
    const uint8_t want64[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(buf + 1, want64, 8), 0);
}

TEST(ByteOrder, LoadsBigEndianEvenInPlaceAndUnaligned) {
    // The leading 0x00 pushes the loads to src + 1 and would show up in the result if one started
    // a byte early.
    const uint8_t src[] = {0x00, 0xFC, 0xCF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    uint16_t v16 = 0;
    brisel::getUint16(src + 1, &v16);
    EXPECT_EQ(v16, 0xFCCF);
    uint32_t v32 = 0;
    brisel::getUint32(src + 1, &v32);
    EXPECT_EQ(v32, 0xFCCF1020u);
    uint64_t v64 = 0;
    brisel::getUint64(src + 1, &v64);
    EXPECT_EQ(v64, 0xFCCF102030405060ull);

    // Overlapping source and target: the value replaces its own bytes.
    alignas(8) uint8_t inPlace[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // On a little-endian host, a load that wrote its result byte by byte while reading would
    // destroy source bytes it still needs.
    brisel::getUint64(inPlace, reinterpret_cast<uint64_t*>(inPlace));
    uint64_t back;
    std::memcpy(&back, inPlace, 8);
    EXPECT_EQ(back, 0x0102030405060708ull);
}

TEST(ByteOrder, NullPointersAreIgnored) {
    brisel::putUint8(nullptr, 1);
    brisel::putUint16(nullptr, 1);
    brisel::putUint32(nullptr, 1);
    brisel::putUint64(nullptr, 1);
    // The 5 is a marker: a load from null must leave the target as it was, not zero it.
    uint16_t v = 5;
    brisel::getUint16(nullptr, &v);
    EXPECT_EQ(v, 5);
    const uint8_t src[8] = {};
    brisel::getUint32(src, nullptr);
    brisel::getUint64(src, nullptr);
}

}  // namespace
