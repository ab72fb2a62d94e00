// The video path end to end over real sockets: the fake game server streams
// the encoded test pattern behind the fake relay proxy; the game protocol
// reads the frames and hands them to the rate control, which decodes them.

#include "gamelink/game/game_protocol.h"
#include "gamelink/gamebase/game_services.h"
#include "gamelink/gamebase/game_test_support.h"
#include "gamelink/video/rate_control.h"
#include "gamelink/video/rate_control_channel.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/testbed/video_testbed.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

constexpr int kWaitMs = 30000;
constexpr int kWidth = 320, kHeight = 192;

struct Picture {
    int64_t index;
    int loss;
    int slice;  // 1 IDR
    int64_t shown;
    int64_t rts, dts0, dts1;
};

class Owner : public GameVideoDecoderCallback {
public:
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        Picture p{info->index, info->loss, info->slice, -1, info->rts, info->dts0, info->dts1};
        if (planes[0] != nullptr)
            p.shown = media::readTestPatternNumber(planes[0], strides[0], kWidth, kHeight);
        FrameInfoManager::instance().closeInfo(info);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pictures.push_back(p);
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int, int, int) override {}
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return m_pictures.size() >= n; });
    }
    std::vector<Picture> pictures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Picture> m_pictures;
};

TEST(VideoStream, HundredH264FramesFromTheFakeServerGiveHundredPicturesInOrder) {
    testing::ScopedSettings settings;
    testbed::Testbed bed;
    ASSERT_TRUE(bed.start());
    media::RateControlSink rateControlPort;
    ASSERT_TRUE(rateControlPort.start());

    Owner owner;
    RateControl rc;
    GameProtocol protocol;
    protocol.addVideoListener(&rc);
    cg::client::error::ErrorHelper error;
    ASSERT_TRUE(bed.open(protocol, error)) << error.code << " " << error.msg;
    RateControlOpenParam p = testbed::rateControlParam(bed, &owner, rateControlPort.port());
    ASSERT_TRUE(bed.auth.waitAuthorised(kWaitMs));
    ASSERT_TRUE(rc.open(p));

    // The server streams once the client takes video.
    game_server::MediaStreamer streamer(bed.server);
    game_server::MediaStreamConfig config;
    config.frames = 100;
    config.idrInterval = 30;
    config.beforeFrame = [&owner](int i) { return owner.waitFor(i > 3 ? i - 3 : 0); };
    ASSERT_TRUE(streamer.start(config));

    ASSERT_TRUE(owner.waitFor(100));
    ASSERT_TRUE(streamer.waitDone(kWaitMs));
    protocol.shutdown();
    rc.closeAll();

    std::vector<Picture> pictures = owner.pictures();
    ASSERT_EQ(pictures.size(), 100u);
    const int period = media::testPatternPeriod(kWidth, kHeight);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].index, i);
        EXPECT_EQ(pictures[i].loss, kFrameDecoded);
        EXPECT_EQ(pictures[i].shown, i % period);
        EXPECT_LE(pictures[i].rts, pictures[i].dts0);
        EXPECT_LE(pictures[i].dts0, pictures[i].dts1);
    }
    EXPECT_EQ(rateControlPort.requests().size(), 0u) << "a clean stream asks for no IDR";
}

// A live server answers an IDR request with its next frame: the streamer
// encodes that frame again as an IDR, and the stream goes on in order with
// every picture whole (the pattern's number still matches the index).
TEST(VideoStream, AnIdrRequestMakesTheNextFrameSentAnIdr) {
    testing::ScopedSettings settings;
    testbed::Testbed bed;
    ASSERT_TRUE(bed.start());
    media::RateControlSink rateControlPort;
    ASSERT_TRUE(rateControlPort.start());

    Owner owner;
    RateControl rc;
    GameProtocol protocol;
    protocol.addVideoListener(&rc);
    cg::client::error::ErrorHelper error;
    ASSERT_TRUE(bed.open(protocol, error)) << error.code << " " << error.msg;
    ASSERT_TRUE(bed.auth.waitAuthorised(kWaitMs));
    ASSERT_TRUE(rc.open(testbed::rateControlParam(bed, &owner, rateControlPort.port())));

    game_server::MediaStreamer streamer(bed.server);
    rateControlPort.setOnRequest([&streamer](const relay_proxy::ProxyRequest& r) {
        if (r.code == kRateControlIdrRequest) streamer.requestIdr();
    });
    game_server::MediaStreamConfig config;
    config.frames = 60;
    config.idrInterval = 0;  // no IDR but the first, unless asked
    config.beforeFrame = [&](int i) {
        // Frame 20 is already taken when the request lands: 21 answers it.
        if (i == 20) {
            if (!owner.waitFor(20)) return false;
            rc.requestIdr(19);
            if (!rateControlPort.waitForRequests(1, kWaitMs)) return false;
        }
        return owner.waitFor(i > 3 ? i - 3 : 0);
    };
    ASSERT_TRUE(streamer.start(config));
    ASSERT_TRUE(owner.waitFor(60));
    ASSERT_TRUE(streamer.waitDone(kWaitMs));
    protocol.shutdown();
    rc.closeAll();

    EXPECT_EQ(streamer.idrsAnswered(), 1);
    const std::vector<Picture> pictures = owner.pictures();
    ASSERT_EQ(pictures.size(), 60u);
    const int period = media::testPatternPeriod(kWidth, kHeight);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].index, i);
        EXPECT_EQ(pictures[i].loss, kFrameDecoded);
        EXPECT_EQ(pictures[i].shown, i % period);
        EXPECT_EQ(pictures[i].slice == 1, i == 0 || i == 21);
    }
}

}  // namespace
}  // namespace cg::client::game
