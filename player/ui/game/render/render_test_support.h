#pragma once

// What the renderer's tests share: one QApplication on a private Xvfb for
// the whole test program, and the frames and pixel checks they draw with.

#include "player/ui/game/render/gl_render.h"

#include <QImage>

#include <cstdint>
#include <vector>

namespace render_testing {

// Starts Xvfb and the QApplication on first use; false when either failed.
bool startGui();

// An I420 picture with padded rows: Y stride >= width, U and V strides >=
// width / 2. Padding bytes hold 0xEE so a copy that reads them shows.
struct Frame {
    int width = 0, height = 0;
    int strides[4] = {0, 0, 0, 0};
    std::vector<uint8_t> y, u, v;
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
};
Frame makeFrame(int width, int height, int yStride, int cStride);

// Vertical bars of full-range colours, eight across, in limited-range
// BT.601 YUV. barRgb gives the RGB (0..255) the renderer should show for
// bar i, from the YUV bytes the frame holds.
void drawColourBars(Frame& f);
void barRgb(int i, double rgb[3]);
// The RGB (0..255) the renderer should show for limited-range BT.601 YUV
// bytes (or what a filter made of them, hence doubles).
void yuvRgb(double y, double u, double v, double rgb[3]);

// Shows the renderer at its frame size, uploads and switches the frame and
// reads the framebuffer back.
QImage showAndGrab(GLRender& render, Frame* frame);

// Largest per-channel difference, in 1/255 steps, between the image's
// pixel and rgb.
double pixelError(const QImage& img, int x, int y, const double rgb[3]);

}  // namespace render_testing
