/*
 * Checks the digits, the separator, the inputs that give an empty text and the length cap.
 */
#include "brisel-sdk/common/hex_string.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HexString, UpperCasePairsEachFollowedBySeparator) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    EXPECT_EQ(brisel::toHexString(bytes, 4, ""), "00AB0FF0");
    // The separator follows the last pair too, hence the trailing space.
    EXPECT_EQ(brisel::toHexString(bytes, 2, " "), "00 AB ");
    EXPECT_EQ(brisel::toHexString(bytes, 0, " "), "");
    EXPECT_EQ(brisel::toHexString(bytes, -3, ""), "");
    EXPECT_EQ(brisel::toHexString(nullptr, 4, ""), "");
}

TEST(HexString, StopsAfterTwoHundredFiftySixBytes) {
    std::vector<unsigned char> bytes(300, 0x5A);
    // 300 bytes are cut to 256, at two digits each: 512.
    EXPECT_EQ(brisel::toHexString(bytes.data(), 300, "").size(), 512u);
}

}  // namespace
