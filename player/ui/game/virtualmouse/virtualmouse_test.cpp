/*
 * Pins down the pointer arithmetic with tables of requests and expected results: centring,
 * rescaling on resize, clamping in the setters and the accumulators of raw motion. Most cases sit
 * at the edges, such as sides below 2, negative values and the limits of 64 bits, where a position
 * could leave the area.
 */
#include "player/ui/game/virtualmouse/virtualmouse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// The centre is half the stored side, rounded down: 1921 / 2 = 960. A side of 1, 0 or less is
// stored as 2 first, which puts the centre at 1, the last valid position.
TEST(VirtualMouse, StartsCentredWithSidesOfAtLeastTwo) {
    struct Case {
        int64_t width, height, size_w, size_h, x, y;
    } cases[] = {
        {1280, 720, 1280, 720, 640, 360},
        {1921, 1081, 1921, 1081, 960, 540},
        {1, 0, 2, 2, 1, 1},
        {-5, -7, 2, 2, 1, 1},
    };
    for (const Case& c : cases) {
        VirtualMouse m(c.width, c.height);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(m.width(), c.size_w);
        EXPECT_EQ(m.height(), c.size_h);
        EXPECT_EQ(m.x(), c.x);
        EXPECT_EQ(m.y(), c.y);
        EXPECT_TRUE(m.cursorVisible());
    }
}

// A new size rescales the position with the requested value and keeps it
// inside the (at least 2 pixel) area, whatever was requested.
TEST(VirtualMouse, ResizeRescalesAndStaysInside) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t request, side, pos;
    } cases[] = {
        {1920, 1920, 960},  // 640 * 1920 / 1280
        {1280, 1280, 640},  // same size: unchanged
        {640, 640, 320},
        {1, 2, 0},  // 640 * 1 / 1280
        {0, 2, 0},
        {-1920, 2, 0},           // the product is negative: clamped to 0
        {kMax, kMax, kMax / 2},  // the 64-bit product would overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A fresh object for each row keeps the start at 640, so the expected positions do not
        // depend on earlier rows.
        VirtualMouse m(1280, 720);
        m.setWidth(c.request);
        EXPECT_EQ(m.width(), c.side);
        EXPECT_EQ(m.x(), c.pos);
        EXPECT_GE(m.x(), 0);
        EXPECT_LE(m.x(), m.width() - 1);

        // A square area starts y at 640 as well, which lets the same expected column serve both
        // axes.
        VirtualMouse h(1280, 1280);
        h.setHeight(c.request);
        EXPECT_EQ(h.height(), c.side);
        EXPECT_EQ(h.y(), c.pos);
    }
}

TEST(VirtualMouse, ResizeTwiceAndBackToTheSameSize) {
    VirtualMouse m(1280, 720);
    m.setWidth(1920);
    m.setHeight(1080);
    EXPECT_EQ(m.x(), 960);
    EXPECT_EQ(m.y(), 540);
    m.setX(1919);
    m.setWidth(1920);  // no change of size: the position stays
    EXPECT_EQ(m.x(), 1919);
    m.setWidth(2);  // 1919 * 2 / 1920 = 1, the last column
    EXPECT_EQ(m.x(), 1);
}

TEST(VirtualMouse, SettersClampToTheArea) {
    struct Case {
        int64_t v, x, y;
    } cases[] = {
        {-1, 0, 0},         {0, 0, 0},
        {1079, 1079, 1079}, {1080, 1080, 1079},
        {1919, 1919, 1079}, {1920, 1919, 1079},
        {5000, 1919, 1079}, {std::numeric_limits<int64_t>::min(), 0, 0},
    };
    // One object serves all rows because the setters take absolute positions, so no row depends on
    // the last. The sides differ, so 1080 is valid for x but is clamped to 1079 for y.
    VirtualMouse m(1920, 1080);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        m.setX(c.v);
        m.setY(c.v);
        EXPECT_EQ(m.x(), c.x);
        EXPECT_EQ(m.y(), c.y);
    }
}

TEST(VirtualMouse, MotionAccumulatesUntilTaken) {
    VirtualMouse m;
    m.addDx(7);
    m.addDx(-2);
    m.addDy(-3);
    m.addDy(-4);
    EXPECT_EQ(m.takeDx(), 5);
    // The second take returns 0, which shows that the first one emptied the sum 7 - 2 = 5.
    EXPECT_EQ(m.takeDx(), 0);
    EXPECT_EQ(m.takeDy(), -7);
    EXPECT_EQ(m.takeDy(), 0);
    m.addDx(1);
    EXPECT_EQ(m.takeDx(), 1);
}

}  // namespace
