// The session's video path over real sockets: the fake game server streams
// the encoded test pattern behind the fake relay proxy into a running
// session; its rate control decodes, the owner gets each picture with its
// frame record, sends the frame information back and closes the record.

#include "gamelink/game/streaming_session_test_support.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_info.h"
#include "gamelink/video/rate_control_channel.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/media/test_pattern.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using testing::StreamingSession;

constexpr int kWaitMs = 30000;
constexpr int kWidth = 320, kHeight = 192;

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Counts the records closed through the frame-info hub.
class ClosedFrames : public FrameInfoManagerListener {
public:
    void onFrameInfo(const _frame_info_t*) override { ++count; }
    int count = 0;  // under the hub's mutex
};

struct Picture {
    int64_t index = 0;
    int loss = 0;
    bool hasPicture = false;
    int64_t shown = -1;
    int64_t rts = 0, dts0 = 0, dts1 = 0;
    bool sent = false;
};

// A session in the streaming state whose owner presents every picture at
// once: stamps pts0, sends the frame information and closes the record.
class SessionVideo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rateControlPort.start());
        present(s);
        ASSERT_TRUE(s.start(game_server::HandshakeScript(),
                            "rate_control_port = " + std::to_string(rateControlPort.port()) + "\n"));
    }

    // The session's owner presents every picture at once.
    void present(StreamingSession& session) {
        session.owner.videoFrameHandler = [this, &session](frame_info_t* info, uint8_t** planes,
                                                           int* strides) {
            Picture p;
            p.index = info->index;
            p.loss = info->loss;
            p.rts = info->rts;
            p.dts0 = info->dts0;
            p.dts1 = info->dts1;
            p.hasPicture = planes != nullptr && planes[0] != nullptr;
            if (p.hasPicture) p.shown = media::readTestPatternNumber(planes[0], strides[0], kWidth, kHeight);
            info->pts0 = info->dts1 + 1;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (info->index >= m_holdFrom) {
                // Presented later, once the connection is gone.
                m_held.push_back(info);
            } else {
                p.sent = session.process.sendFrameInfo(info);
                session.process.onFrameRendered(info);
            }
            m_pictures.push_back(p);
            m_cv.notify_all();
        };
    }
    void holdFrom(int64_t index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdFrom = index;
    }
    std::vector<frame_info_t*> takeHeld() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdFrom = INT64_MAX;
        return std::move(m_held);
    }

    bool waitForPictures(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return m_pictures.size() >= n; });
    }
    std::vector<Picture> pictures() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pictures;
    }

    media::RateControlSink rateControlPort;
    StreamingSession s;  // closed before the sink stops

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Picture> m_pictures;
    int64_t m_holdFrom = INT64_MAX;
    std::vector<frame_info_t*> m_held;
};

TEST_F(SessionVideo, HundredFramesReachTheOwnerInOrderAndTheirRecordsGoBackToTheServer) {
    // The rate control opened its channel at authorisation: launch mode 1
    // sends the speed-detect figures at once.
    ASSERT_TRUE(rateControlPort.waitForRequests(1, kWaitMs));
    EXPECT_EQ(rateControlPort.requests()[0].code, kRateControlSpeedDetect);

    ClosedFrames closed;
    FrameInfoManager::instance().addListener(&closed);
    game_server::MediaStreamer streamer(s.server);
    game_server::MediaStreamConfig config;
    config.frames = 100;
    config.idrInterval = 30;
    // A few frames ahead of the owner at most, so a slow machine does not
    // turn this into an overload test.
    config.beforeFrame = [this](int i) { return waitForPictures(i > 3 ? i - 3 : 0); };
    ASSERT_TRUE(streamer.start(config));
    ASSERT_TRUE(waitForPictures(100));
    ASSERT_TRUE(streamer.waitDone(kWaitMs));
    ASSERT_TRUE(s.server.waitForFrames(frame::kClientFrameInfo, 1, 100, kWaitMs));

    const std::vector<Picture> got = pictures();
    ASSERT_EQ(got.size(), 100u);
    const int period = media::testPatternPeriod(kWidth, kHeight);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].loss, kFrameDecoded);
        EXPECT_TRUE(got[i].hasPicture);
        EXPECT_EQ(got[i].shown, i % period);
        EXPECT_LE(got[i].rts, got[i].dts0);
        EXPECT_LE(got[i].dts0, got[i].dts1);
        EXPECT_TRUE(got[i].sent);
    }

    // The server's copy: index, the owner's presentation time, the status.
    const auto messages = s.server.framesOf(frame::kClientFrameInfo, 1);
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const auto& plain = messages[i].plain;
        ASSERT_GE(plain.size(), 128u);
        EXPECT_FALSE(messages[i].encrypted);
        EXPECT_EQ(readU64(plain.data() + 4), static_cast<uint64_t>(i));
        EXPECT_EQ(readU64(plain.data() + 92), static_cast<uint64_t>(got[i].dts1 + 1));
        EXPECT_EQ(plain[126], kFrameDecoded);
    }
    FrameInfoManager::instance().removeListener(&closed);
    EXPECT_EQ(closed.count, 100) << "every record is closed through the hub once";
    EXPECT_EQ(s.server.framesOf(frame::kClientFrameInfo, 1).size(), 100u);
}

// A reconnection: the connection is reset, the session closed and a new one
// opened, told what the old one reached, while the server's index runs on.
// The records of the last frames the old session got (47..49) are presented
// after the reset and cannot be sent; the frames sent in between (50..53)
// never arrive. All of them reach the new server as lost records: every
// index has exactly one record at one server or the other.
TEST_F(SessionVideo, NewSessionAfterAReconnectionRecordsTheFramesSentInBetween) {
    game_server::MediaStreamer before(s.server);
    game_server::MediaStreamConfig config;
    config.frames = 50;
    config.idrInterval = 30;
    config.beforeFrame = [this](int i) { return waitForPictures(i > 3 ? i - 3 : 0); };
    holdFrom(47);
    ASSERT_TRUE(before.start(config));
    ASSERT_TRUE(waitForPictures(50));
    ASSERT_TRUE(before.waitDone(kWaitMs));
    ASSERT_TRUE(s.server.waitForFrames(frame::kClientFrameInfo, 1, 47, kWaitMs));
    s.server.resetConnection();
    ASSERT_TRUE(s.owner.waitFor("disconnect", 1, kWaitMs));
    for (frame_info_t* info : takeHeld()) {
        EXPECT_FALSE(s.process.sendFrameInfo(info)) << "the connection is gone";
        s.process.onFrameRendered(info);
    }
    s.process.close();
    EXPECT_EQ(s.process.getLastVideoFrameIndex(), 49) << "kept after close";
    int64_t unsent[IProcess::kMaxUnsentVideoFrames];
    const int unsentCount = s.process.getUnsentVideoFrameIndices(unsent, IProcess::kMaxUnsentVideoFrames);
    ASSERT_EQ(std::vector<int64_t>(unsent, unsent + unsentCount), (std::vector<int64_t>{47, 48, 49}));
    // What the session sent just before the reset may have been lost with
    // it; what it never sent is not named.
    int64_t inFlight[IProcess::kMaxInFlightVideoFrames];
    const int inFlightCount =
        s.process.getInFlightVideoFrameIndices(inFlight, IProcess::kMaxInFlightVideoFrames);
    const std::set<int64_t> named(inFlight, inFlight + inFlightCount);
    EXPECT_EQ(named.count(46), 1u) << "sent just before the reset";
    for (const int64_t never : {47, 48, 49}) EXPECT_EQ(named.count(never), 0u) << never;

    StreamingSession next;
    present(next);
    next.process.continueVideoAfter(s.process.getLastVideoFrameIndex(), unsent, unsentCount);
    ASSERT_TRUE(next.start(game_server::HandshakeScript(),
                           "rate_control_port = " + std::to_string(rateControlPort.port()) + "\n"));
    game_server::MediaStreamer after(next.server);
    config.frames = 20;
    config.firstIndex = 54;
    // Its first frame brings seven lost records along.
    config.beforeFrame = [this](int i) { return waitForPictures(i == 0 ? 50 : 50 + 7 + i - 3); };
    ASSERT_TRUE(after.start(config));
    ASSERT_TRUE(waitForPictures(77));
    ASSERT_TRUE(after.waitDone(kWaitMs));
    ASSERT_TRUE(next.server.waitForFrames(frame::kClientFrameInfo, 1, 27, kWaitMs));
    EXPECT_EQ(next.process.getLastVideoFrameIndex(), 73);

    std::map<uint64_t, std::vector<int>> lossByIndex;
    for (game_server::FakeGameServer* server : {&s.server, &next.server})
        for (const auto& m : server->framesOf(frame::kClientFrameInfo, 1))
            lossByIndex[readU64(m.plain.data() + 4)].push_back(m.plain[126]);
    ASSERT_EQ(lossByIndex.size(), 74u);
    for (uint64_t i = 0; i < 74; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lossByIndex[i].size(), 1u) << "records of the index";
        EXPECT_EQ(lossByIndex[i][0], i >= 47 && i <= 53 ? kFrameLostBeforeClient : kFrameDecoded);
    }
}

TEST_F(SessionVideo, CloseWhileStreamingReturnsAndNoPictureFollows) {
    game_server::MediaStreamer streamer(s.server);
    game_server::MediaStreamConfig config;
    config.frames = 600;
    config.idrInterval = 30;
    ASSERT_TRUE(streamer.start(config));
    ASSERT_TRUE(waitForPictures(10));

    s.process.close();
    const size_t atClose = pictures().size();
    EXPECT_EQ(s.process.getState(), kProcessStateIdle);
    streamer.stop();
    // The decode threads were joined by close: nothing more comes, and a
    // record still in the owner's hands can be closed after the session.
    EXPECT_EQ(pictures().size(), atClose);
    _frame_info_t* late = FrameInfoManager::newInfo();
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(s.process.sendFrameInfo(late));
    s.process.onFrameRendered(late);
}

}  // namespace
}  // namespace cg::client::game
