// YUV renderer benchmark, 1920x1080 frames on the software GL of this
// machine (Mesa under a private Xvfb).
//
// 1. Frame: setFrame (the copy into the plane buffer), the plane switch and
//    one paint (texture upload and draw, finished with glFinish), frames per
//    second and time per frame p50/p99.
// 2. Draw only: a paint without a new frame (nothing uploaded).
// 3. Plane copy: setFrame alone, with packed rows (three block copies) and
//    with padded rows (row copies), against memcpy of the same 3110400 bytes
//    measured in the same run.
//
// Every frame's setFrame must succeed and the last picture read back must
// show the frame drawn; a run that fails says so and prints no figure.
//
// Usage: render_bench [frames]   (default 300)

#include "bench/support/percentile.h"
#include "platform/display/xvfb_server.h"
#include "player/ui/game/render/gl_render.h"

#include <QApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Opens the paint to the benchmark: one synchronous paint into the
// widget's framebuffer, finished, as the paint event does it.
class BenchRender : public GLRender {
public:
    BenchRender() : GLRender(kWidth, kHeight) {}
    void paintNow() {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
        doneCurrent();
    }
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Planes {
    std::vector<uint8_t> y, u, v;
    uint8_t* p[4];
    int strides[4];
    Planes(int yStride, int cStride)
        : y(static_cast<size_t>(yStride) * kHeight),
          u(static_cast<size_t>(cStride) * kHeight / 2),
          v(static_cast<size_t>(cStride) * kHeight / 2),
          p{y.data(), u.data(), v.data(), nullptr},
          strides{yStride, cStride, cStride, 0} {}
    // A grey ramp that moves with n; chroma neutral.
    void draw(int n) {
        for (int r = 0; r < kHeight; ++r)
            for (int x = 0; x < kWidth; ++x)
                y[static_cast<size_t>(r) * strides[0] + x] = static_cast<uint8_t>(16 + (x + n) % 220);
        std::fill(u.begin(), u.end(), 128);
        std::fill(v.begin(), v.end(), 128);
    }
};

// Median of `reps` timings of fn, in microseconds.
template <typename Fn>
double medianUs(int reps, Fn fn) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto a = Clock::now();
        fn();
        t.push_back(us(Clock::now() - a));
    }
    return bench_support::percentile(t, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    morva::platform::testing::XvfbServer xvfb("1920x1080x24");
    if (!xvfb.running()) {
        std::printf("FAILED: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int qargc = 1;
    QApplication app(qargc, argv);

    BenchRender render;
    render.resize(kWidth, kHeight);
    render.show();
    app.processEvents();

    // Two frames drawn ahead so the texture bank alternates like a stream.
    Planes a(kWidth, kWidth / 2), b(kWidth, kWidth / 2);
    a.draw(0);
    b.draw(97);
    bool ok = render.setFrame(a.p, a.strides);
    render.switchPlanes();
    render.paintNow();  // builds the program and textures: not timed

    std::vector<double> frameUs;
    const auto runStart = Clock::now();
    for (int i = 0; i < frames && ok; ++i) {
        Planes& f = (i % 2) ? b : a;
        const auto t0 = Clock::now();
        ok = render.setFrame(f.p, f.strides);
        render.switchPlanes();
        render.paintNow();
        frameUs.push_back(us(Clock::now() - t0));
    }
    const double runS = std::chrono::duration<double>(Clock::now() - runStart).count();
    // The last frame drawn was b or a; its ramp must be on screen.
    const Planes& last = (frames - 1) % 2 ? b : a;
    const QImage shot = render.grabFramebuffer();
    const int expectY = last.y[100];
    const int gotY = qGreen(shot.pixel(100, 540));
    const int wantRgb = std::clamp(static_cast<int>((expectY - 16) * 255.0 / 219.0 + 0.5), 0, 255);
    const bool pictureOk = std::abs(gotY - wantRgb) <= 2;

    std::printf("render_bench: %d frames of %dx%d I420, software GL (%s)\n", frames, kWidth, kHeight,
                reinterpret_cast<const char*>(render.context()->functions()->glGetString(GL_RENDERER)));
    if (!ok || !pictureOk || static_cast<int>(frameUs.size()) != frames) {
        std::printf("FAILED: %zu of %d frames copied, picture %s (green %d, expected %d); no figures\n",
                    frameUs.size(), frames, pictureOk ? "right" : "wrong", gotY, wantRgb);
        return 1;
    }
    std::printf("%-44s %9.1f fps   p50 %8.0f us   p99 %8.0f us\n", "setFrame + switch + upload + draw",
                frames / runS, bench_support::percentile(frameUs, 0.5),
                bench_support::percentile(frameUs, 0.99));

    std::vector<double> drawUs;
    for (int i = 0; i < std::max(20, frames / 4); ++i) {
        const auto t0 = Clock::now();
        render.paintNow();
        drawUs.push_back(us(Clock::now() - t0));
    }
    std::printf("%-44s %22s p50 %8.0f us   p99 %8.0f us\n", "draw only (no new frame)", "",
                bench_support::percentile(drawUs, 0.5), bench_support::percentile(drawUs, 0.99));

    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
    std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
    Planes padded(2048, 1024);
    padded.draw(5);
    const int reps = std::max(50, frames);
    const double memcpyUs = medianUs(reps, [&] { std::memcpy(dst.data(), src.data(), bytes); });
    const double packedUs = medianUs(reps, [&] { ok = render.setFrame(a.p, a.strides) && ok; });
    const double paddedUs = medianUs(reps, [&] { ok = render.setFrame(padded.p, padded.strides) && ok; });
    if (!ok) {
        std::printf("FAILED: a plane copy was refused; no copy figures\n");
        return 1;
    }
    std::printf("%-44s %9.0f us (baseline, %zu bytes)\n", "memcpy", memcpyUs, bytes);
    std::printf("%-44s %9.0f us   %.2fx memcpy\n", "setFrame, packed rows (3 block copies)", packedUs,
                packedUs / memcpyUs);
    std::printf("%-44s %9.0f us   %.2fx memcpy\n", "setFrame, stride 2048/1024 (row copies)", paddedUs,
                paddedUs / memcpyUs);
    return 0;
}
