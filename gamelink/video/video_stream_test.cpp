// The video path end to end over real sockets: the fake game server streams
// the encoded test pattern behind the fake relay proxy; the game protocol
// reads the frames and hands them to the rate control, which decodes them.

#include "gamelink/game/game_protocol.h"
#include "gamelink/game/game_services.h"
#include "gamelink/game/game_test_support.h"
#include "gamelink/video/rate_control.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

// The upper limit for each single wait, not a fixed pause: the waits end as soon as their
// condition holds.
constexpr int kWaitMs = 30000;
constexpr int kWidth = 320, kHeight = 192;

// A copy of the values checked at the end, taken because the frame's info is closed inside the
// callback. shown is the number read from the pixels, or -1 if there were no planes.
struct Picture {
    int64_t index;
    int loss;
    int64_t shown;
    int64_t rts, dts0, dts1;
};

// Collects decoded pictures under a mutex, so the callback and the waiting test may run on
// different threads.
class Owner : public GameVideoDecoderCallback {
public:
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        Picture p{info->index, info->loss, -1, info->rts, info->dts0, info->dts1};
        if (planes[0] != nullptr)
            p.shown = media::readTestPatternNumber(planes[0], strides[0], kWidth, kHeight);
        // Comes after the last use of info and before the picture is counted, so once waitFor(n)
        // succeeds the first n infos have been closed.
        FrameInfoManager::instance().closeInfo(info);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pictures.push_back(p);
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int, int, int) override {}
    // Counts all pictures since the start, not new ones. Zero is satisfied at once, and false
    // means that the time ran out.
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

class AuthWatch : public GameProtocolDataListener {
public:
    void onOpen(int, int) override {}
    void onRecv(const unsigned char*, int) override {}
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int, int) override {}
    void onAuth(int result, int, const std::string&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_cv.notify_all();
    }
    // Only result 0 ends the wait early; any other result keeps it waiting until the time limit,
    // and then it gives false.
    bool waitAuthorised() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_result == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Any value but 0 will do as a start, so that the wait cannot succeed before onAuth has been
    // called.
    int m_result = -100;
};

TEST(VideoStream, HundredH264FramesFromTheFakeServerGiveHundredPicturesInOrder) {
    testing::ScopedSettings settings;
    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    proxy.backend = server.backend();
    ASSERT_TRUE(proxy.start());
    setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
    media::RateControlSink rateControlPort;
    ASSERT_TRUE(rateControlPort.start());

    Owner owner;
    RateControl rc;
    AuthWatch auth;
    GameProtocol protocol;
    // Both listeners are added before open, so neither the authorisation result nor an early frame
    // can be missed.
    protocol.addDataListener(&auth);
    protocol.addVideoListener(&rc);
    cg::client::error::ErrorHelper error;
    ASSERT_TRUE(protocol.open("dev", "user", "session-key", "127.0.0.1", proxy.port(), "10.0.0.7", "gid=1",
                              "game", error))
        << error.code << " " << error.msg;
    RateControlOpenParam p{};
    p.deviceId = "dev";
    p.userId = "user";
    p.sessionKey = "session-key";
    p.proxyIp = "127.0.0.1";
    p.proxyPort = proxy.port();
    p.cgsIp = "10.0.0.7";
    p.option = "gid=1";
    p.gameId = "game";
    p.launchMode = 2;
    p.fps = 60;
    p.videoCallback = &owner;
    p.rateControlPort = rateControlPort.port();
    ASSERT_TRUE(auth.waitAuthorised());
    ASSERT_TRUE(rc.open(p));

    // The server streams once the client takes video.
    game_server::MediaStreamer streamer(server);
    game_server::MediaStreamConfig config;
    config.frames = 100;
    config.idrInterval = 30;
    // Paces the server by the decoder: frame 10 waits until 7 pictures have arrived, so at most
    // three earlier frames are outstanding when a frame is sent. Frames 0 to 3 go out without
    // waiting.
    config.beforeFrame = [&owner](int i) { return owner.waitFor(i > 3 ? i - 3 : 0); };
    ASSERT_TRUE(streamer.start(config));

    ASSERT_TRUE(owner.waitFor(100));
    ASSERT_TRUE(streamer.waitDone(kWaitMs));
    // The protocol, which feeds rc through the listener, is stopped before rc is closed.
    protocol.shutdown();
    rc.closeAll();

    std::vector<Picture> pictures = owner.pictures();
    ASSERT_EQ(pictures.size(), 100u);
    // The number drawn in the picture wraps. If the period were 64, for example, picture 70 would
    // show 6, while index goes on counting.
    const int period = media::testPatternPeriod(kWidth, kHeight);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].index, i);
        EXPECT_EQ(pictures[i].loss, kFrameDecoded);
        EXPECT_EQ(pictures[i].shown, i % period);
        // The three times must not run backwards within a frame; equal values are accepted.
        EXPECT_LE(pictures[i].rts, pictures[i].dts0);
        EXPECT_LE(pictures[i].dts0, pictures[i].dts1);
    }
    EXPECT_EQ(rateControlPort.requests().size(), 0u) << "a clean stream asks for no IDR";
    unsetenv("NETRELAY_ABILITY_PORT");
}

}  // namespace
}  // namespace cg::client::game
