#include "player/ui/game/render/gl_render.h"
#include "player/ui/game/render/render_test_support.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSurfaceFormat>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using namespace render_testing;

class GLRenderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startGui()) << "no Xvfb or QApplication"; }
};

// Every bar's centre, on the first, a middle and the last row: a wrong row
// copy or a wrong unpack alignment skews rows and moves the bars sideways
// lower down; a wrong matrix or offset shows on every bar.
void expectColourBars(const QImage& img, int width, int height) {
    ASSERT_EQ(img.width(), width);
    ASSERT_EQ(img.height(), height);
    const int rows[] = {1, height / 2, height - 2};
    for (int bar = 0; bar < 8; ++bar) {
        double rgb[3];
        barRgb(bar, rgb);
        const int x = (2 * bar + 1) * width / 16;
        for (int row : rows)
            EXPECT_LE(pixelError(img, x, row, rgb), 2.0)
                << "bar " << bar << " at (" << x << ", " << row << "): " << std::hex << img.pixel(x, row);
    }
}

TEST_F(GLRenderTest, ColourBarsMatchTheirRgbWhateverTheStrides) {
    struct Case {
        int width, height, yStride, cStride;
    } cases[] = {
        {1280, 720, 1280, 640},                        // packed: three block copies
        {1280, 720, 1344, 704},                        // padded rows: copied row by row
        {1366, 768, 1366, 683},                        // widths of no multiple of 4
        {1366, 768, 1408, 704}, {642, 360, 642, 321},  // Y a multiple of 2 only, chroma odd
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " strides " << c.yStride << "/" << c.cStride);
        GLRender render(c.width, c.height);
        Frame frame = makeFrame(c.width, c.height, c.yStride, c.cStride);
        drawColourBars(frame);
        const QImage img = showAndGrab(render, &frame);
        expectColourBars(img, c.width, c.height);
        if (c.width == 1280 && c.yStride == 1344) {
            const char* dir = std::getenv("RENDER_SCREENSHOT_DIR");
            if (dir != nullptr) img.save(QString("%1/colour_bars_1280x720_stride1344.png").arg(dir));
        }
    }
}

// Limited range: 16 is black and 235 white, no clipping and no grey floor.
TEST_F(GLRenderTest, LimitedRangeBlackAndWhite) {
    struct Case {
        uint8_t y;
        double expected;
    } cases[] = {{16, 0.0}, {235, 255.0}, {126, 128.07}, {0, 0.0}, {255, 255.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.y));
        GLRender render(64, 32);
        Frame frame = makeFrame(64, 32, 64, 32);
        std::fill(frame.y.begin(), frame.y.end(), c.y);
        std::fill(frame.u.begin(), frame.u.end(), 128);
        std::fill(frame.v.begin(), frame.v.end(), 128);
        const QImage img = showAndGrab(render, &frame);
        const double rgb[3] = {c.expected, c.expected, c.expected};
        EXPECT_LE(pixelError(img, 32, 16, rgb), 2.0) << std::hex << img.pixel(32, 16);
    }
}

// Chroma is a quarter of the picture's samples: filtered linearly it blends
// between its columns, where the nearest sample gives blocks of two (or
// more) pixels of one colour. A picture of alternating chroma columns, read
// back at its own size (chroma magnified twice), at twice its size and at a
// quarter (chroma minified twice), shows every pixel of a row as the blend
// of the two columns nearest to it.
TEST_F(GLRenderTest, ChromaIsFilteredLinearlyUpAndDown) {
    constexpr int kWidth = 256, kHeight = 64;
    constexpr uint8_t kU[2] = {96, 160}, kY = 126, kV = 128;
    const struct Case {
        int width, height;
    } cases[] = {{kWidth, kHeight}, {kWidth * 2, kHeight * 2}, {kWidth / 4, kHeight / 4}};
    Frame frame = makeFrame(kWidth, kHeight, kWidth, kWidth / 2);
    std::fill(frame.y.begin(), frame.y.end(), kY);
    std::fill(frame.v.begin(), frame.v.end(), kV);
    for (size_t i = 0; i < frame.u.size(); ++i) frame.u[i] = kU[i % 2];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        GLRender render(kWidth, kHeight);
        render.resize(c.width, c.height);
        render.show();
        ASSERT_TRUE(render.setFrame(frame.planes, frame.strides));
        render.switchPlanes();
        const QImage img = render.grabFramebuffer();
        ASSERT_EQ(img.width(), c.width);
        const int row = c.height / 2;
        int wrong = 0;
        for (int x = 0; x < c.width; ++x) {
            // Where pixel x's centre falls between the chroma columns; past
            // the outer columns' centres the edge is clamped, not blended.
            const double t = (x + 0.5) * (kWidth / 2) / c.width - 0.5;
            const int k = static_cast<int>(std::floor(t));
            if (k < 0 || k + 1 >= kWidth / 2) continue;
            const double f = t - k;
            const double u = (1 - f) * kU[k % 2] + f * kU[(k + 1) % 2];
            double rgb[3];
            yuvRgb(kY, u, kV, rgb);
            if (pixelError(img, x, row, rgb) > 3.0 && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << x << ": " << std::hex << img.pixel(x, row) << std::dec
                              << ", blend of the chroma columns gives " << rgb[0] << " " << rgb[1] << " "
                              << rgb[2];
        }
        EXPECT_EQ(wrong, 0) << "pixels of the row that are no blend";
    }
}

TEST_F(GLRenderTest, PaintBeforeAnyFrameBuildsNoProgram) {
    GLRender render(320, 180);
    const QImage img = showAndGrab(render, nullptr);
    EXPECT_FALSE(render.hasProgram());
    const double black[3] = {0, 0, 0};
    EXPECT_LE(pixelError(img, 160, 90, black), 0.0);

    // A frame that is copied but never switched in draws nothing either.
    Frame frame = makeFrame(320, 180, 320, 160);
    drawColourBars(frame);
    ASSERT_TRUE(render.setFrame(frame.planes, frame.strides));
    render.grabFramebuffer();
    EXPECT_FALSE(render.hasProgram());
}

TEST_F(GLRenderTest, FrameWithANullPlaneKeepsThePreviousPicture) {
    GLRender render(320, 180);
    Frame bars = makeFrame(320, 180, 320, 160);
    drawColourBars(bars);
    const QImage before = showAndGrab(render, &bars);
    ASSERT_TRUE(render.hasProgram());

    Frame grey = makeFrame(320, 180, 320, 160);
    std::fill(grey.y.begin(), grey.y.end(), 126);
    std::fill(grey.u.begin(), grey.u.end(), 128);
    std::fill(grey.v.begin(), grey.v.end(), 128);
    for (int missing = 0; missing < 3; ++missing) {
        uint8_t* planes[4] = {grey.planes[0], grey.planes[1], grey.planes[2], nullptr};
        planes[missing] = nullptr;
        EXPECT_FALSE(render.setFrame(planes, grey.strides)) << missing;
        render.switchPlanes();
        EXPECT_TRUE(render.grabFramebuffer() == before) << "plane " << missing;
    }
    EXPECT_FALSE(render.setFrame(nullptr, grey.strides));

    // And a complete frame after them is shown.
    ASSERT_TRUE(render.setFrame(grey.planes, grey.strides));
    render.switchPlanes();
    EXPECT_FALSE(render.grabFramebuffer() == before);
}

// The default surface (no stereo buffers, which GLX set-ups refuse); the
// swap interval is 0 whatever vsync says: a paint never waits for the
// display's refresh.
TEST_F(GLRenderTest, SurfaceFormatIsTheDefaultWithSwapIntervalZero) {
    for (int vsync : {0, 1}) {
        GLRender render(320, 180, nullptr, vsync);
        const QSurfaceFormat f = render.format();
        EXPECT_FALSE(f.stereo());
        EXPECT_EQ(f.swapInterval(), 0) << "vsync " << vsync;
        EXPECT_EQ(f.swapBehavior(), QSurfaceFormat::DoubleBuffer);
        EXPECT_NE(f.profile(), QSurfaceFormat::CoreProfile);
        Frame frame = makeFrame(320, 180, 320, 160);
        drawColourBars(frame);
        const QImage img = showAndGrab(render, &frame);
        double white[3];
        barRgb(0, white);
        EXPECT_LE(pixelError(img, 10, 90, white), 2.0) << "vsync " << vsync;
    }
}

}  // namespace
