/*
 * Exercises the channel against a sink listening on the loopback interface, and in one test by
 * calling its callbacks directly. The sink records the decoded requests and counts connections, so
 * the tests can check the bytes sent as well as how often the channel connected. Sending returns
 * before the sink has read anything, which is why the tests wait for the expected number of
 * requests before looking at them. The last test creates channels without a port to check how the
 * setting is read.
 */
#include "gamelink/video/rate_control_channel.h"

#include "outside/configvault/storage.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::game {
namespace {

constexpr int kWaitMs = 10000;

TEST(RateControlChannel, RequestsCarryTheirCodesAndBigEndianPayloadsOnOneConnection) {
    media::RateControlSink sink;
    ASSERT_TRUE(sink.start());
    // Passing a port above 0 bypasses the setting. Construction opens nothing, so connected() is
    // still false here.
    RateControlChannel channel("127.0.0.1", "10.1.2.3", "session-key", 2, sink.port());
    EXPECT_FALSE(channel.connected());

    ASSERT_TRUE(channel.sendIdrRequest());
    EXPECT_TRUE(channel.connected());
    ASSERT_TRUE(channel.sendPauseFrames(5));
    ASSERT_TRUE(channel.sendSpeedDetect(1, 2, 3));
    ASSERT_TRUE(sink.waitForRequests(3, kWaitMs));
    EXPECT_FALSE(sink.malformed());
    // The first request opened the connection and the other two found it connected; a count above
    // 1 would mean a needless reopen.
    EXPECT_EQ(sink.connectionCount(), 1);

    struct Expected {
        uint16_t code;
        std::vector<uint8_t> payload;
    } expected[] = {
        {16, {}},
        {128, {0x00, 0x05}},
        {2, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}},
    };
    std::vector<relay_proxy::ProxyRequest> got = sink.requests();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].payload, expected[i].payload);
        EXPECT_EQ(got[i].address, "10.1.2.3");
        EXPECT_EQ(got[i].text, "session-key");
        EXPECT_EQ(got[i].mode, 2);
        EXPECT_FALSE(got[i].isIPv6);
        EXPECT_TRUE(got[i].checksumOk);
    }
}

TEST(RateControlChannel, RefusedConnectionFailsAtOnceAndTheNextRequestReconnects) {
    test_support::LogCapture log;
    // Bound but not listening: a connect is refused.
    auto refusing = std::make_unique<test_support::LoopbackSocket>();
    ASSERT_TRUE(refusing->bound());
    const int port = refusing->port();
    RateControlChannel channel("127.0.0.1", "10.1.2.3", "k", 1, port);
    // Nothing accepts on this port, so the open fails and the request is reported as not sent.
    EXPECT_FALSE(channel.sendIdrRequest());
    EXPECT_FALSE(channel.connected());
    // The missing timeout line shows that the failure came from open() or a callback, not from the
    // 1000 ms wait running out.
    EXPECT_FALSE(log.has("open rate ctrl channel time out")) << log.dump();

    // The proxy comes up on the same port: the next request opens a new
    // connection and goes through.
    refusing.reset();
    media::RateControlSink sink;
    ASSERT_TRUE(sink.start(port));
    EXPECT_TRUE(channel.sendIdrRequest());
    ASSERT_TRUE(sink.waitForRequests(1, kWaitMs));
}

TEST(RateControlChannel, FailedOpenNoticeDoesNotMarkTheChannelConnected) {
    // No request is sent in this test, so port 1 is never contacted; the callbacks alone drive the
    // flag.
    RateControlChannel channel("127.0.0.1", "10.1.2.3", "k", 1, 1);
    channel.onOpen(-2003, 111);
    EXPECT_FALSE(channel.connected());
    channel.onOpen(0, 0);
    EXPECT_TRUE(channel.connected());
    channel.onClose(-2001, 0);
    EXPECT_FALSE(channel.connected());
}

TEST(RateControlChannel, RequestsFromSeveralThreadsShareOneConnectionAndAllArrive) {
    media::RateControlSink sink;
    ASSERT_TRUE(sink.start());
    RateControlChannel channel("127.0.0.1", "10.1.2.3", "k", 1, sink.port());
    constexpr int kThreads = 4, kEach = 25;
    // Four threads increment this at once, so a plain int would be a data race.
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (channel.sendIdrRequest()) ++sent;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(sent.load(), kThreads * kEach);
    ASSERT_TRUE(sink.waitForRequests(kThreads * kEach, kWaitMs));
    // All 100 requests (4 x 25) use one connection: the request lock lets one thread open it while
    // the others wait, then find it connected.
    EXPECT_EQ(sink.connectionCount(), 1);
    EXPECT_FALSE(sink.malformed());
}

TEST(RateControlChannel, PortComesFromTheSettingWhenNotGiven) {
    // 20123 is inside the valid range and is used as it stands; 70000 is above 65535 and falls
    // back to 20008.
    struct Case {
        const char* ini;
        int port;
    } cases[] = {
        {"", 20008},
        {"[game]\nrate_control_port = 20123\n", 20123},
        {"[game]\nrate_control_port = 70000\n", 20008},
    };
    const std::string path = ::testing::TempDir() + "rate_control_channel_test.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.ini, f);
        std::fclose(f);
        ASSERT_TRUE(cg::sys::config::StorageFactory::load(path.c_str()));
        // The port is read once, in the constructor, so each case needs a new channel created
        // after its settings are loaded.
        RateControlChannel channel("127.0.0.1", "10.1.2.3", "k", 1);
        EXPECT_EQ(channel.port(), c.port);
    }
    std::remove(path.c_str());
    cg::sys::config::StorageFactory::load("/nonexistent/configvault.ini");
}

}  // namespace
}  // namespace cg::client::game
