/*
 * Checks creation, the read position and resizing of DataWrapper, including the sizes it refuses.
 */
#include "brisel-sdk/common/data_wrapper.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DataWrapper, NonPositiveSizesGiveAnEmptyWrapper) {
    for (int size : {0, -1}) {
        brisel::DataWrapper w(size);
        EXPECT_FALSE(w.isValid()) << size;
        EXPECT_EQ(w.data(), nullptr);
        EXPECT_EQ(w.capacity(), 0);
        EXPECT_EQ(w.length(), 0);
    }
    brisel::DataWrapper empty;
    EXPECT_FALSE(empty.isValid());
}

TEST(DataWrapper, AssignAdvanceAndRemainingTrackTheReadPosition) {
    brisel::DataWrapper w(16);
    ASSERT_TRUE(w.isValid());
    EXPECT_EQ(w.capacity(), 16);
    w.assign("abcdefgh", 8);
    EXPECT_EQ(w.length(), 8);
    EXPECT_EQ(w.remaining(), 8);
    // 8 used bytes less 3 read leave 5, and current() points at the 'd'.
    w.advance(3);
    EXPECT_EQ(w.remaining(), 5);
    EXPECT_EQ(std::memcmp(w.current(), "defgh", 5), 0);
    // setLength rewinds the offset, so 4 bytes remain, not 4 - 3 = 1.
    w.setLength(4);
    EXPECT_EQ(w.remaining(), 4);
    EXPECT_EQ(w.current(), w.data());
}

TEST(DataWrapper, ResizeToTheSameOrANonPositiveSizeKeepsContents) {
    brisel::DataWrapper w(8);
    w.assign("12345678", 8);
    // False here means that nothing was done, so length and bytes must still be intact below.
    EXPECT_FALSE(w.resize(8));
    EXPECT_FALSE(w.resize(0));
    EXPECT_FALSE(w.resize(-4));
    EXPECT_EQ(w.length(), 8);
    EXPECT_EQ(std::memcmp(w.data(), "12345678", 8), 0);

    // 3000 differs from the capacity of 8, so the block is replaced and the length drops to 0.
    EXPECT_TRUE(w.resize(3000));
    EXPECT_EQ(w.capacity(), 3000);
    EXPECT_EQ(w.length(), 0);
    EXPECT_EQ(w.remaining(), 0);
}

}  // namespace
