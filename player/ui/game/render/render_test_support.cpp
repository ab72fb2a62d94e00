/*
 * Supplies the GL tests with a display, with I420 pictures of known colour bars and with the RGB
 * that a correct draw should give. Bars start as RGB, are turned into rounded limited-range bytes
 * for the frame, and the expected colour is computed back from those same bytes. startGui has to
 * succeed before a widget is made, since widgets need the QApplication.
 */
#include "player/ui/game/render/render_test_support.h"

#include "platform/display/xvfb_server.h"

#include <QApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace render_testing {

namespace {

// Full-range RGB of the eight bars: white, yellow, cyan, green, magenta,
// red, blue, black.
const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

uint8_t clampByte(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

// Red (255, 0, 0) gives Y = 16 + 65.481, stored as 81, with U = 90 and V = 240. The index must be
// 0 to 7.
void barYuv(int i, uint8_t yuv[3]) {
    const double r = kBars[i][0], g = kBars[i][1], b = kBars[i][2];
    yuv[0] = clampByte(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0);
    yuv[1] = clampByte(128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0);
    yuv[2] = clampByte(128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0);
}

}  // namespace

bool startGui() {
    static std::unique_ptr<morva::platform::testing::XvfbServer> xvfb;
    // Never destroyed: tearing a QApplication down from the exit handlers,
    // after Qt's own globals are gone, crashes.
    static QApplication* app = nullptr;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failed start is not repeated: later calls find app still
        // null and return false.
        tried = true;
        xvfb = std::make_unique<morva::platform::testing::XvfbServer>("1920x1200x24");
        if (!xvfb->running()) return false;
        // The environment has to be in place before the QApplication is constructed, which is when
        // Qt picks its platform plugin and connects to the display.
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("QT_XCB_GL_INTEGRATION", "xcb_glx", 1);
        // QApplication keeps references to argc and argv, so they must live as long as it does.
        static int argc = 1;
        static char arg0[] = "render_test";
        static char* argv[] = {arg0, nullptr};
        app = new QApplication(argc, argv);
    }
    return app != nullptr;
}

Frame makeFrame(int width, int height, int yStride, int cStride) {
    Frame f;
    f.width = width;
    f.height = height;
    f.strides[0] = yStride;
    f.strides[1] = f.strides[2] = cStride;
    f.y.assign(static_cast<size_t>(yStride) * height, 0xEE);
    f.u.assign(static_cast<size_t>(cStride) * (height / 2), 0xEE);
    f.v.assign(static_cast<size_t>(cStride) * (height / 2), 0xEE);
    // These point into the vectors' own storage: moving the Frame keeps them valid, but a copy's
    // planes would still point at the original's bytes.
    f.planes[0] = f.y.data();
    f.planes[1] = f.u.data();
    f.planes[2] = f.v.data();
    return f;
}

void drawColourBars(Frame& f) {
    for (int row = 0; row < f.height; ++row)
        for (int x = 0; x < f.width; ++x) {
            uint8_t yuv[3];
            // Integer division picks the bar: at width 1366, x = 170 is still bar 0 and x = 171
            // starts bar 1. Bytes past the width keep their filler.
            barYuv(x * 8 / f.width, yuv);
            f.y[static_cast<size_t>(row) * f.strides[0] + x] = yuv[0];
        }
    const int cw = f.width / 2;
    for (int row = 0; row < f.height / 2; ++row)
        for (int x = 0; x < cw; ++x) {
            uint8_t yuv[3];
            barYuv(x * 8 / cw, yuv);
            f.u[static_cast<size_t>(row) * f.strides[1] + x] = yuv[1];
            f.v[static_cast<size_t>(row) * f.strides[2] + x] = yuv[2];
        }
}

// Going through the rounded bytes keeps their rounding error out of the comparison: red is
// expected as about 254.4, not 255.
void barRgb(int i, double rgb[3]) {
    uint8_t yuv[3];
    barYuv(i, yuv);
    yuvRgb(yuv[0], yuv[1], yuv[2], rgb);
}

void yuvRgb(double y, double u, double v, double rgb[3]) {
    y = (y - 16.0) * 255.0 / 219.0;
    u = (u - 128.0) * 255.0 / 224.0;
    v = (v - 128.0) * 255.0 / 224.0;
    rgb[0] = std::min(255.0, std::max(0.0, y + 1.402 * v));
    rgb[1] = std::min(255.0, std::max(0.0, y - 0.344136 * u - 0.714136 * v));
    rgb[2] = std::min(255.0, std::max(0.0, y + 1.772 * u));
}

QImage showAndGrab(GLRender& render, Frame* frame) {
    render.resize(render.frameWidth(), render.frameHeight());
    render.show();
    // With no frame, or one that setFrame refuses, nothing is switched in and the grab shows what
    // the widget already had.
    if (frame != nullptr && render.setFrame(frame->planes, frame->strides)) render.switchPlanes();
    // Paints at once, without waiting for the event loop to deliver the scheduled update.
    return render.grabFramebuffer();
}

double pixelError(const QImage& img, int x, int y, const double rgb[3]) {
    const QRgb p = img.pixel(x, y);
    const double got[3] = {static_cast<double>(qRed(p)), static_cast<double>(qGreen(p)),
                           static_cast<double>(qBlue(p))};
    double worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(got[c] - rgb[c]));
    return worst;
}

}  // namespace render_testing
