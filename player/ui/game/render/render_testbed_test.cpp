// The local testbed on loopback: the fake relay proxy and game server, the
// server streaming its moving test pattern as H.264, the client's video path
// (game protocol, rate control, decoder) decoding it on its own thread into
// a GLRender, and the picture read back from the widget on the main thread.

#include "player/ui/game/render/gl_render.h"
#include "player/ui/game/render/render_test_support.h"

#include "gamelink/base/time.h"
#include "gamelink/game/game_protocol.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/rate_control.h"
#include "outside/configvault/storage.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/media/test_pattern.h"
#include "tests/peers/testbed/video_testbed.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace cg::client::game;
using namespace render_testing;

constexpr int kWidth = 320;
constexpr int kHeight = 192;

// The session's decode-thread end: each decoded picture is copied into the
// renderer, as the game window does.
class Owner : public GameVideoDecoderCallback {
public:
    explicit Owner(GLRender* render) : m_render(render) {}
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        int64_t number = -1;
        if (planes != nullptr && planes[0] != nullptr && m_render->setFrame(planes, strides))
            number = media::readTestPatternNumber(planes[0], strides[0], kWidth, kHeight);
        info->pts0 = time_ms();
        FrameInfoManager::instance().closeInfo(info);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_records;
        if (number >= 0) m_lastNumber = number;
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int, int, int) override {}

    // The pattern number of the last picture copied into the renderer once
    // n records have arrived, or -1 on time-out.
    int64_t waitRecords(int n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_records >= n; }))
            return -1;
        return m_lastNumber;
    }

private:
    GLRender* m_render;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_records = 0;
    int64_t m_lastNumber = -1;
};

// Holds the server's stream before frame `allowed`, so the picture on screen
// is known when the test reads it back.
class Gate {
public:
    bool pass(int frame) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return frame < m_allowed; });
        return !m_stopping;
    }
    void allow(int frames) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allowed = frames;
        m_cv.notify_all();
    }
    void stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_allowed = INT_MAX;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_allowed = 0;
    bool m_stopping = false;
};

// The pattern number the picture on screen shows, read from its luma.
int64_t numberOnScreen(const QImage& img) {
    std::vector<uint8_t> luma(static_cast<size_t>(img.width()) * img.height());
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            const double l = 16.0 + (65.481 * qRed(p) + 128.553 * qGreen(p) + 24.966 * qBlue(p)) / 255.0;
            luma[static_cast<size_t>(y) * img.width() + x] = static_cast<uint8_t>(l + 0.5);
        }
    return media::readTestPatternNumber(luma.data(), img.width(), img.width(), img.height());
}

TEST(RenderTestbed, DecodedPatternFramesAppearInTheWidget) {
    ASSERT_TRUE(startGui()) << "no Xvfb or QApplication";
    cg::sys::config::StorageFactory::load("/nonexistent/configvault.ini");

    GLRender render(kWidth, kHeight);
    render.resize(kWidth, kHeight);
    render.show();

    testbed::Testbed bed;
    ASSERT_TRUE(bed.start());
    media::RateControlSink rateControlPort;
    rateControlPort.start();

    Owner owner(&render);
    RateControl rc;
    GameProtocol protocol;
    protocol.addVideoListener(&rc);
    cg::client::error::ErrorHelper error;
    ASSERT_TRUE(bed.open(protocol, error)) << error.code << " " << error.msg;
    ASSERT_TRUE(bed.auth.waitAuthorised(60000));
    RateControlOpenParam p = testbed::rateControlParam(bed, &owner, rateControlPort.port());
    rc.open(p);

    Gate gate;
    game_server::MediaStreamer streamer(bed.server);
    game_server::MediaStreamConfig config;
    config.width = kWidth;
    config.height = kHeight;
    config.frames = 60;
    config.idrInterval = 10;  // a dropped frame is followed by a picture soon
    config.beforeFrame = [&gate](int i) { return gate.pass(i); };
    ASSERT_TRUE(streamer.start(config));

    // Two stops of the stream; at each the widget must show the last
    // picture the decoder handed over. The client may drop frames after a
    // stall (a frame counts once it has a record, decoded or not), so the
    // second stop moves on one frame at a time until a new picture came.
    std::vector<QImage> shots;
    std::vector<int64_t> numbers;
    int upTo = 8;
    for (int stop = 0; stop < 2; ++stop) {
        int64_t decoded = -1;
        for (;;) {
            gate.allow(upTo);
            decoded = owner.waitRecords(upTo, 120000);
            if (stop == 0 || decoded != numbers[0] || upTo == config.frames) break;
            ++upTo;
        }
        ASSERT_GE(decoded, 0) << "no picture decoded of the first " << upTo << " frames";
        render.switchPlanes();
        shots.push_back(render.grabFramebuffer());
        EXPECT_EQ(numberOnScreen(shots.back()), decoded) << "after " << upTo << " frames";
        numbers.push_back(decoded);
        upTo += 12;
    }
    gate.stop();
    streamer.stop();
    protocol.shutdown();
    rc.closeAll();

    EXPECT_NE(numbers[0], numbers[1]);
    EXPECT_FALSE(shots[0] == shots[1]) << "the picture did not change between the two frames";
    if (const char* dir = std::getenv("RENDER_SCREENSHOT_DIR")) {
        shots[0].save(QString("%1/testbed_first.png").arg(dir));
        shots[1].save(QString("%1/testbed_second.png").arg(dir));
    }
}

}  // namespace
