// GameManager with the real client-core session against the local testbed:
// the fake relay proxy and the fake game server (with its side of the
// handshake) on loopback, the server streaming its H.264 test pattern. The
// window is a small fake that behaves as the real one at this boundary: a
// renderer reset holds the decode thread until the main thread served it.

#include "morvacommon/game/game_manager.h"
#include "morvacommon/game/game_manager_test_support.h"
#include "morvacommon/game/game_manager_testbed_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gamelink/cloudconfig/cloud_config.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/game_server/media_streamer.h"
#include "tests/peers/http/config_service.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"

namespace {

using cg::client::error::ErrorHelper;
using namespace game_testing;

// The game server's end of the game: exit reason 2 (a normal end), the game
// running.
game_server::Bytes exitMessage() {
    game_server::Bytes body(8, 0);
    game_server::putU32(body, 0, 2);
    body[4] = 1;
    return game_server::bodyFrame(3, 8, body);
}

class TestbedGame : public TestbedGameFixture {
protected:
    void SetUp() override {
        startTestbed(http_peer::ConfigService::instance().settingsText());
        if (HasFatalFailure()) return;
        manager = std::make_unique<GameManager>(&window);
    }
    void TearDown() override {
        stopGame();
        stopTestbed();
        if (streamProxy) streamProxy->stop();
    }

    bool start(int proxyPort = -1) {
        if (proxyPort < 0) proxyPort = streamProxy ? streamProxy->port() : proxy.port();
        return startGame(proxyPort);
    }
    // The session runs the multi-channel stream protocol (a TCP master and a
    // BSX channel): the cloud configuration asks for it and the relay proxy,
    // which then only answers the ability probe, offers TCP and
    // multi-channel.
    void useStreamSession() {
        streamProxy = std::make_unique<relay_proxy::FakeStreamProxy>();
        server.attach(*streamProxy);
        ASSERT_TRUE(streamProxy->start());
        proxy.ability.mask = 0x5;
        http_peer::ConfigService::instance().publish("game-config-global",
                                                     R"({"multi_enable_rate":1,"mctp_tcp_enable_rate":0})");
        ASSERT_TRUE(cg::client::config::CloudConfigManager::getInstance()->pullGlobalGameCloudConfig());
    }
    // The stream's TCP master channel (0: none open).
    int streamMaster() {
        for (const auto& channel : streamProxy->channels())
            if (channel.tcp && !channel.closed) return channel.id;
        return 0;
    }
    // The game runs and shows frames; then the server sends its exit
    // message and ends the connection (or the stream's master) in order.
    void playThenLetTheServerEnd() {
        ASSERT_TRUE(start()) << error.msg;
        ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
        stream(600);
        ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
        ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() >= 3; }));
        streamer->stop();
        server.send(exitMessage());
        if (streamProxy) {
            const int master = streamMaster();
            ASSERT_NE(master, 0);
            // The exit message first: it is the session's last news.
            ASSERT_TRUE(pumpUntil([&] { return streamProxy->pendingDownstream() == 0; }));
            ASSERT_TRUE(streamProxy->finishChannel(master));
        } else {
            server.closeConnection();
        }
    }
    void expectANormalEnd() {
        const size_t requestsBefore = proxy.requests().size();
        ASSERT_TRUE(status.waitFor(kGameStatusDisconnected));
        // Whatever was still on its way is handled before the checks.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
        EXPECT_EQ(status.ids(), (std::vector<int>{kGameStatusFirstFrame, kGameStatusDisconnected}))
            << "no reconnection";
        const ErrorHelper& end = status.statuses[1].error;
        EXPECT_EQ(end.module, 7);
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.subCode, 0);
        EXPECT_TRUE(errorsSeen().empty()) << errorsSeen().front();
        EXPECT_EQ(proxy.requests().size(), requestsBefore) << "no new connection";
    }
    // Streams the test pattern, keeping the server at most a few frames
    // ahead of what the window rendered; an IDR every 10 frames lets a new
    // session's decoder pick the stream up after a reconnection.
    void stream(int frames) {
        streamer = std::make_unique<game_server::MediaStreamer>(server);
        game_server::MediaStreamConfig config;
        config.frames = frames;
        config.idrInterval = 10;
        config.beforeFrame = [this](int i) {
            std::unique_lock<std::mutex> lock(window.m_mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
            while (window.rendered + 8 < i - m_renderedBase.load() && !m_stopStream.load()) {
                lock.unlock();
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
            }
            return !m_stopStream.load();
        };
        ASSERT_TRUE(streamer->start(config));
    }
    // Frames sent before a reconnection never reach the window: the gate
    // counts from here on.
    void rebaseStream() { m_renderedBase.store(streamer ? streamer->sent() - window.renderedCount() : 0); }

    std::unique_ptr<relay_proxy::FakeStreamProxy> streamProxy;
    FakeGameWindow window;

private:
    std::atomic<int> m_renderedBase{0};
    std::atomic<bool> m_stopStream{false};
};

TEST_F(TestbedGame, ReachesTheFirstFrameThenAResetWithoutReconnectionEndsTheGame) {
    ASSERT_TRUE(start()) << error.msg;
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    stream(600);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    EXPECT_EQ(status.ids(), std::vector<int>{kGameStatusFirstFrame});
    EXPECT_EQ(status.statuses[0].error.msg, "no error");
    EXPECT_TRUE(pumpUntil([&] { return window.inputBegins >= 1; })) << "the game's begin opened input";
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() >= 5; }));

    server.resetConnection();
    ASSERT_TRUE(status.waitFor(kGameStatusDisconnected));
    EXPECT_EQ(status.ids(), (std::vector<int>{kGameStatusFirstFrame, kGameStatusDisconnected}));
    EXPECT_NE(status.statuses[1].error.subCode, 0) << "a reset carries the socket error";
    EXPECT_TRUE(pumpUntil([&] { return window.inputEnds >= 1; })) << "the ending closed input";
}

TEST_F(TestbedGame, AResetConnectionReconnectsAndTheNewSessionShowsFramesAgain) {
    reconnectEnabled = true;
    manager->setInfoPeriod(50);
    ASSERT_TRUE(start()) << error.msg;
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    stream(3000);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    ASSERT_TRUE(pumpUntil([&] { return window.statsTicks >= 2; }));

    const size_t requestsBefore = proxy.requests().size();
    server.resetConnection();
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting));
    rebaseStream();
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame, 2));
    EXPECT_EQ(status.ids(), (std::vector<int>{2, 4, 2}));
    const ErrorHelper& reconnecting = status.statuses[1].error;
    EXPECT_EQ(reconnecting.module, 7);
    EXPECT_EQ(reconnecting.code, 60504);
    EXPECT_NE(reconnecting.subCode, 0);

    // The reopened session told the proxy it reconnects.
    bool sawReconnect = false;
    const auto requests = proxy.requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
        const std::string payload(requests[i].payload.begin(), requests[i].payload.end());
        if (payload.rfind("gid=42&Reconnect=1&CenterFrequency=", 0) == 0) sawReconnect = true;
    }
    EXPECT_TRUE(sawReconnect);

    // The figures keep being refreshed for the new session.
    const int ticks = window.statsTicks;
    EXPECT_TRUE(pumpUntil([&] { return window.statsTicks >= ticks + 3; }));
}

// The server's exit message and its close end a finished game: status 5
// with code 0, even with reconnection switched on, and nothing reported.
TEST_F(TestbedGame, TheServersEndAfterItsExitMessageIsANormalEndWithoutReconnection) {
    reconnectEnabled = true;
    playThenLetTheServerEnd();
    expectANormalEnd();
}

TEST_F(TestbedGame, InStreamModeTheServersEndIsANormalEndWithoutReconnection) {
    reconnectEnabled = true;
    useStreamSession();
    playThenLetTheServerEnd();
    expectANormalEnd();
    EXPECT_GE(streamProxy->channels().size(), 2u) << "the stream ran its BSX channel beside the TCP one";
}

// A reset of the stream's master channel is a failure: the driver
// reconnects.
TEST_F(TestbedGame, InStreamModeAResetOfTheMasterReconnects) {
    reconnectEnabled = true;
    useStreamSession();
    ASSERT_TRUE(start()) << error.msg;
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    stream(600);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    const size_t channelsBefore = streamProxy->channels().size();
    const int master = streamMaster();
    ASSERT_NE(master, 0);
    streamProxy->dropChannel(master);
    ASSERT_TRUE(status.waitFor(kGameStatusReconnecting));
    // The multi client's (0, session code): the reset is the sub-code.
    const ErrorHelper& reconnecting = status.statuses[1].error;
    EXPECT_EQ(reconnecting.module, 7);
    EXPECT_EQ(reconnecting.code, 0);
    EXPECT_EQ(reconnecting.subCode, -12005);
    EXPECT_TRUE(pumpUntil([&] { return streamProxy->channels().size() > channelsBefore; }))
        << "the reconnection dialled the proxy again";
}

TEST_F(TestbedGame, StopReturnsDuringFramesAndRendererResetsTwiceInARow) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(window.m_mutex);
            window.resetEveryFrame = true;
            window.resetConnected = true;
        }
        ASSERT_TRUE(start()) << error.msg;
        ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
        if (!streamer) stream(1500);
        rebaseStream();
        const int rendered = window.renderedCount();
        const int resets = window.resetCount();
        ASSERT_TRUE(pumpUntil(
            [&] { return window.renderedCount() >= rendered + 5 && window.resetCount() >= resets + 5; }));
        {
            Watchdog watchdog(20000, "stopGame");
            manager->stopGame();
        }
        const size_t seen = status.statuses.size();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(status.statuses.size(), seen) << "nothing reaches the UI after stopGame";
        manager = std::make_unique<GameManager>(&window);
    }
}

TEST_F(TestbedGame, AConnectFailureOnTheFirstConnectionPostsConnectFailedStatus) {
    reconnectEnabled = true;
    relay_proxy::FakeRelayProxy closed;
    ASSERT_TRUE(closed.start());
    const int port = closed.port();
    closed.stop();
    ASSERT_TRUE(start(port)) << "the connect runs in the background";
    ASSERT_TRUE(status.waitFor(kGameStatusConnectFailed));
    EXPECT_EQ(status.ids(), std::vector<int>{kGameStatusConnectFailed});
    EXPECT_NE(status.statuses[0].error.code, 0);
}

TEST_F(TestbedGame, FrameDumpHoldsOneDecodedPictureWithItsStrides) {
    const morva::platform::testing::TempTree dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.root())));
    ASSERT_TRUE(start()) << error.msg;
    ASSERT_TRUE(pumpUntil([&] { return server.waitForBegin(0); }));
    stream(600);
    ASSERT_TRUE(status.waitFor(kGameStatusFirstFrame));
    manager->onMarkFlag();
    const int before = window.renderedCount();
    ASSERT_TRUE(pumpUntil([&] { return window.renderedCount() >= before + 3; }));
    int h = 0, width = 0;
    {
        std::lock_guard<std::mutex> lock(window.m_mutex);
        h = window.lastHeight;
        width = window.lastStrides[0];  // the window gets the picture's rows packed
    }
    ASSERT_EQ(h, 192);
    ASSERT_EQ(width, 320);
    // The dump holds the decoder's planes as they came, rows with their
    // padding: Y of h rows of its stride, U and V of h / 2 rows of half
    // that stride.
    std::ifstream f("frame.yuv", std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f.good());
    const long size = static_cast<long>(f.tellg());
    const long stride = size * 2 / (3L * h);
    EXPECT_EQ(size, h * stride + 2L * (h / 2) * (stride / 2)) << "three planes of one picture";
    EXPECT_GE(stride, width);
    manager->stopGame();
    QDir::setCurrent(previous);
}

}  // namespace

int main(int argc, char** argv) { return game_testing::runDriverTests(argc, argv); }
