// The stream session over real loopback connections against the relay
// proxy's stream side: through the session facade with several TCP channels,
// and through the multi-channel client in stream mode. Beside it, how every
// client kind answers a caller faster than the link and a frame that can
// never fit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/multi_channel_session.h"
#include "brisel-sdk/session/multi_channel_session_api.h"
#include "brisel-sdk/session/stream_session.h"
#include "netrelay/net_relay_api.h"
#include "netrelay/net_relay_callback.h"
#include "netrelay/net_relay_client.h"
#include "netrelay/proxy_proto_helper.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/support/process_resources.h"

namespace {

using relay_proxy::AuthAnswer;
using relay_proxy::FakeStreamProxy;
using relay_proxy::StreamChannelInfo;
using relay_proxy::StreamProxyConfig;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMiB = 1024 * 1024;
constexpr int kFrameBytes = 64 * 1024;

// Reproducible bytes that differ between streams.
Bytes pattern(size_t length, uint32_t seed) {
    Bytes out(length);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

// Byte i of a long downstream, checked as it arrives.
uint8_t downByte(uint64_t i) { return static_cast<uint8_t>(i * 13 + (i >> 11)); }

bool waitFor(const std::function<bool()>& cond, int timeoutMs) {
    return FakeStreamProxy::waitFor(cond, timeoutMs);
}

// The relay-proxy authorisation the multi-channel client would send.
const char* const kGameAddress = "10.0.0.7";
const char* const kRequestText = "req-text";
const char* const kAuthText = "token=abc&ProtoSelect=multi";

// Sends `data` in frames through `send`, never more than `window` bytes
// ahead of what `delivered` reports. False on a send error or a stall.
bool sendPaced(const Bytes& data, const std::function<int(const uint8_t*, int)>& send,
               const std::function<size_t()>& delivered, size_t window = 2 * kMiB) {
    size_t sent = 0;
    while (sent < data.size()) {
        const int n = static_cast<int>(std::min<size_t>(kFrameBytes, data.size() - sent));
        if (!waitFor([&] { return sent < delivered() + window; }, 20000)) return false;
        if (send(data.data() + sent, n) != 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// ---- through the session facade --------------------------------------------------------

class AuthListener : public brisel::IHandshakeListener {
public:
    AuthListener() {
        unsigned char* req = nullptr;
        unsigned int len =
            ProxyProtoHelper::getAuthReq(&req, false, false, kGameAddress, kRequestText, kAuthText, 3);
        request.assign(req, req + len);
        ProxyProtoHelper::freeCommReq(req);
    }
    int getHandshakeReqLen(int) override { return static_cast<int>(request.size()); }
    int fillHandshakeReq(int, int length, unsigned char* buffer) override {
        std::memcpy(buffer, request.data(), std::min<size_t>(request.size(), static_cast<size_t>(length)));
        return 0;
    }
    int checkHandshakeRsp(const unsigned char* data, int length, int) override {
        int result = 0;
        unsigned short value = 0;
        if (ProxyProtoHelper::parseAuthRsp(data, length, result, value) != 0 || result != 0) return -2015;
        return 0;
    }
    Bytes request;
};

class SessionCallback : public brisel::IMultiChannelSessionCallback {
public:
    void onOpen() override { opens++; }
    void onSessionError(int code, std::string) override {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(code);
    }
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.insert(received.end(), data, data + length);
    }
    size_t receivedSize() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    std::vector<int> errorCodes() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    std::atomic<int> opens{0};
    std::mutex mutex;
    std::vector<int> errors;
    Bytes received;
};

class StreamFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        brisel::setLogLevel(brisel::kLogWarning);
        ASSERT_EQ(0, brisel::initSdk());
    }
    void TearDown() override {
        if (m_api) {
            m_api->close();
            brisel::releaseMultiChannelSessionApi(m_api);
        }
        brisel::cleanupSdk();
        if (m_proxy) m_proxy->stop();
    }

    // Two TCP channels towards a proxy configured by `config`. Use under
    // ASSERT_TRUE: the test stops at the first step that fails.
    ::testing::AssertionResult open(StreamProxyConfig config, int channels = 2) {
        m_proxy = std::make_unique<FakeStreamProxy>(config);
        if (!m_proxy->start()) return ::testing::AssertionFailure() << "the proxy did not start";
        m_api = brisel::createMultiChannelSessionApi(brisel::kSessionKindStream);
        if (!m_api) return ::testing::AssertionFailure() << "no session facade";
        m_api->setHandshakeListener(m_listener);
        m_api->setCallback(m_callback);
        m_api->setText("user-7");
        m_api->setIntParam(brisel::StreamSession::kParamMainProtocol, 2);
        m_api->setIntParam(brisel::StreamSession::kParamMainConnections, channels);
        brisel::SocketAddr address("127.0.0.1", m_proxy->port());
        const int r = m_api->open(&address, 5000);
        if (r != 0) return ::testing::AssertionFailure() << "open returned " << r;
        if (!waitFor([&] { return m_callback->opens.load() == 1; }, 10000))
            return ::testing::AssertionFailure() << "the session did not open";
        if (!waitFor(
                [&] {
                    int authorised = 0;
                    for (const auto& c : m_proxy->channels()) authorised += c.authorised;
                    return authorised == channels;
                },
                10000))
            return ::testing::AssertionFailure() << "not all " << channels << " channels were authorised";
        return ::testing::AssertionSuccess();
    }
    int send(const uint8_t* data, int length) { return m_api->send(data, length); }

    std::unique_ptr<FakeStreamProxy> m_proxy;
    brisel::MultiChannelSessionApi* m_api = nullptr;
    std::shared_ptr<AuthListener> m_listener = std::make_shared<AuthListener>();
    std::shared_ptr<SessionCallback> m_callback = std::make_shared<SessionCallback>();
};

TEST_F(StreamFacadeTest, TwoTcpChannelsCarryEightMiBEachWayByteExact) {
    StreamProxyConfig config;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    ASSERT_TRUE(open(config));
    for (const StreamChannelInfo& c : m_proxy->channels()) {
        EXPECT_TRUE(c.tcp);
        EXPECT_TRUE(c.requestOk);
        EXPECT_EQ(c.request.raw, m_listener->request);
        EXPECT_EQ(c.handshake.version, 4);
    }
    const Bytes up = pattern(8 * kMiB, 1);
    const Bytes down = pattern(8 * kMiB, 2);
    std::thread downstream([&] {
        for (size_t at = 0; at < down.size(); at += kMiB) {
            m_proxy->send(
                Bytes(down.begin() + static_cast<long>(at), down.begin() + static_cast<long>(at + kMiB)));
            waitFor([&] { return m_callback->receivedSize() + 2 * kMiB > at; }, 20000);
        }
    });
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return send(d, n); }, [&] { return m_proxy->upstreamSize(); }));
    downstream.join();
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 30000));
    ASSERT_TRUE(waitFor([&] { return m_callback->receivedSize() >= down.size(); }, 30000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    {
        std::lock_guard<std::mutex> lock(m_callback->mutex);
        EXPECT_TRUE(m_callback->received == down);
    }
    EXPECT_EQ(m_callback->opens.load(), 1);
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{});
    // Both channels carried downstream groups.
    for (const StreamChannelInfo& c : m_proxy->channels()) EXPECT_GT(c.bytesIn, 0u);
}

TEST_F(StreamFacadeTest, VersionTwoPeerGetsStreamDataOnTheMasterOnly) {
    StreamProxyConfig config;
    config.handshakeVersion = 2;
    ASSERT_TRUE(open(config));
    const Bytes up = pattern(kMiB, 3);
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return send(d, n); }, [&] { return m_proxy->upstreamSize(); }));
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 20000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].streamDataBytes, up.size());
    EXPECT_EQ(channels[0].groupFrames, 0u);
    EXPECT_EQ(channels[1].streamDataBytes, 0u);
    EXPECT_EQ(channels[1].groupFrames, 0u);
}

TEST_F(StreamFacadeTest, LosingTheSecondChannelKeepsDataFlowingLosingTheMasterEndsTheSession) {
    StreamProxyConfig config;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    ASSERT_TRUE(open(config));
    const Bytes up = pattern(2 * kMiB, 4);
    const Bytes down = pattern(2 * kMiB, 5);
    const size_t half = kMiB;
    m_proxy->send(Bytes(down.begin(), down.begin() + static_cast<long>(half)));
    EXPECT_TRUE(sendPaced(
        Bytes(up.begin(), up.begin() + static_cast<long>(half)),
        [&](const uint8_t* d, int n) { return send(d, n); }, [&] { return m_proxy->upstreamSize(); }));
    ASSERT_TRUE(waitFor([&] { return m_callback->receivedSize() >= half && m_proxy->upstreamSize() >= half; },
                        20000));

    m_proxy->dropChannel(2);
    m_proxy->send(Bytes(down.begin() + static_cast<long>(half), down.end()));
    EXPECT_TRUE(sendPaced(
        Bytes(up.begin() + static_cast<long>(half), up.end()),
        [&](const uint8_t* d, int n) { return send(d, n); },
        [&] { return m_proxy->upstreamSize() > half ? m_proxy->upstreamSize() - half : 0; }));
    ASSERT_TRUE(waitFor([&] { return m_callback->receivedSize() >= down.size(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 20000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    {
        std::lock_guard<std::mutex> lock(m_callback->mutex);
        EXPECT_TRUE(m_callback->received == down);
    }
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{}) << "a lost second channel is no user error";

    m_proxy->dropChannel(1);
    ASSERT_TRUE(waitFor([&] { return !m_callback->errorCodes().empty(); }, 10000));
    EXPECT_EQ(m_callback->errorCodes(), std::vector<int>{-12005});
}

// ---- through the multi-channel client ------------------------------------------------------

class ClientCallback : public NetRelay::NetRelayCallback {
public:
    void onOpen(int code, int subCode) override { opens++; }
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.insert(received.end(), data, data + length);
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(mutex);
        closes.push_back({code, subCode});
    }
    size_t receivedSize() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    std::vector<std::pair<int, int>> closeCodes() {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
    std::atomic<int> opens{0};
    std::mutex mutex;
    Bytes received;
    std::vector<std::pair<int, int>> closes;
};

class MultiClientStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        brisel::setLogLevel(brisel::kLogWarning);
        ASSERT_EQ(0, NetRelay::NetRelayApi::init());
    }
    void TearDown() override {
        if (m_client) {
            m_client->close();
            NetRelay::NetRelayApi::release(m_client);
            m_client = nullptr;
        }
        NetRelay::NetRelayApi::cleanup();
        if (m_proxy) m_proxy->stop();
    }
    // Use under ASSERT_TRUE: the test stops at the first step that fails.
    ::testing::AssertionResult startProxy(StreamProxyConfig config) {
        m_proxy = std::make_unique<FakeStreamProxy>(config);
        if (!m_proxy->start()) return ::testing::AssertionFailure() << "the proxy did not start";
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult makeClient(bool noTcpChannel, const char* address = kGameAddress) {
        m_client = NetRelay::NetRelayApi::createMultiClient(false, "session-9", kRequestText, address,
                                                            "token=abc", 3, noTcpChannel);
        if (!m_client) return ::testing::AssertionFailure() << "no client";
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<FakeStreamProxy> m_proxy;
    NetRelay::NetRelayClient* m_client = nullptr;
    ClientCallback m_callback;
};

TEST_F(MultiClientStreamTest, ProtocolTypeThreeAuthorisesAndCarriesEightMiBEachWay) {
    ASSERT_TRUE(startProxy(StreamProxyConfig()));
    ASSERT_TRUE(makeClient(false));
    EXPECT_EQ(m_client->getProtoType(), 3);
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor([&] { return m_callback.opens.load() == 1; }, 10000));
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    ASSERT_EQ(channels.size(), 1u) << "the TCP channel alone";
    const StreamChannelInfo& master = channels[0];
    EXPECT_TRUE(master.tcp);
    ASSERT_TRUE(master.requestOk);
    EXPECT_EQ(master.request.code, 1);
    EXPECT_EQ(master.request.mode, 3);
    EXPECT_TRUE(master.request.checksumOk);
    EXPECT_EQ(master.request.address, kGameAddress);
    EXPECT_EQ(master.request.text, kRequestText);
    EXPECT_EQ(std::string(master.request.payload.begin(), master.request.payload.end()),
              "token=abc&ProtoSelect=multi");
    EXPECT_EQ(std::string(master.handshake.userId.begin(), master.handshake.userId.end()), "session-9");

    const Bytes up = pattern(8 * kMiB, 6);
    const Bytes down = pattern(8 * kMiB, 7);
    m_proxy->send(down);
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return m_client->send(d, n); },
        [&] { return m_proxy->upstreamSize(); }));
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 30000));
    ASSERT_TRUE(waitFor([&] { return m_callback.receivedSize() >= down.size(); }, 30000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    {
        std::lock_guard<std::mutex> lock(m_callback.mutex);
        EXPECT_TRUE(m_callback.received == down);
    }
    EXPECT_EQ(m_callback.opens.load(), 1);
    m_client->close();
    EXPECT_EQ(m_callback.closeCodes(), (std::vector<std::pair<int, int>>{{0, 0}}));
}

// Protocol type 4: a TCP master and one BSX channel, the BSX path losing 10 %
// of its datagrams each way; downstream groups alternate between the two.
TEST_F(MultiClientStreamTest, TcpMasterAndBsxChannelCarryEightMiBEachWayThroughLoss) {
    StreamProxyConfig config;
    config.udpLossPercent = 10;
    config.seed = 42;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    ASSERT_TRUE(startProxy(config));
    ASSERT_TRUE(makeClient(true));
    EXPECT_EQ(m_client->getProtoType(), 4);
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor([&] { return m_callback.opens.load() == 1; }, 10000));
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<StreamChannelInfo> c = m_proxy->channels();
            return c.size() == 2 && c[0].authorised && c[1].authorised;
        },
        10000));
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    EXPECT_TRUE(channels[0].tcp);
    EXPECT_FALSE(channels[1].tcp);
    for (const StreamChannelInfo& c : channels) {
        SCOPED_TRACE(c.tcp ? "TCP" : "BSX");
        ASSERT_TRUE(c.requestOk);
        EXPECT_EQ(c.request.code, 1);
        EXPECT_TRUE(c.request.checksumOk);
        EXPECT_EQ(c.request.address, kGameAddress);
        EXPECT_EQ(c.request.text, kRequestText);
        EXPECT_EQ(std::string(c.request.payload.begin(), c.request.payload.end()),
                  "token=abc&ProtoSelect=multi");
    }
    EXPECT_EQ(channels[1].handshake.sessionType, -1)
        << "a channel of the main network carries no session type";

    const Bytes up = pattern(8 * kMiB, 9);
    const Bytes down = pattern(8 * kMiB, 10);
    std::thread downstream([&] {
        for (size_t at = 0; at < down.size(); at += kMiB) {
            m_proxy->send(
                Bytes(down.begin() + static_cast<long>(at), down.begin() + static_cast<long>(at + kMiB)));
            waitFor([&] { return m_callback.receivedSize() + 2 * kMiB > at; }, 30000);
        }
    });
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return m_client->send(d, n); },
        [&] { return m_proxy->upstreamSize(); }));
    downstream.join();
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 60000));
    ASSERT_TRUE(waitFor([&] { return m_callback.receivedSize() >= down.size(); }, 60000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    {
        std::lock_guard<std::mutex> lock(m_callback.mutex);
        EXPECT_TRUE(m_callback.received == down);
    }
    EXPECT_EQ(m_callback.opens.load(), 1);
    EXPECT_TRUE(m_callback.closeCodes().empty());
    channels = m_proxy->channels();
    EXPECT_FALSE(channels[1].closed);
    EXPECT_GT(channels[1].groupsSent, 32u) << "the BSX channel carried its share of the downstream groups";
}

// Checks downstream bytes against downByte as they arrive (on the callback
// thread), without keeping them; and what ended the client.
class CheckedDownstream : public NetRelay::NetRelayCallback {
public:
    void onOpen(int, int) override { opens++; }
    void onRecv(const unsigned char* data, int length) override {
        const uint64_t at = m_received.load();
        for (int i = 0; i < length; ++i)
            if (m_firstBad.load() < 0 && data[i] != downByte(at + static_cast<uint64_t>(i)))
                m_firstBad.store(static_cast<int64_t>(at + static_cast<uint64_t>(i)));
        m_received.store(at + static_cast<uint64_t>(length));
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closes.push_back({code, subCode});
    }
    uint64_t received() const { return m_received.load(); }
    // Offset of the first byte that differs, or -1.
    int64_t firstBad() const { return m_firstBad.load(); }
    std::vector<std::pair<int, int>> closeCodes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closes;
    }
    std::atomic<int> opens{0};

private:
    std::atomic<uint64_t> m_received{0};
    std::atomic<int64_t> m_firstBad{-1};
    std::mutex m_mutex;
    std::vector<std::pair<int, int>> m_closes;
};

// A proxy that sends small downstream groups flat out, alternating between
// the TCP master and the BSX channel, through loss on the BSX path: while the
// BSX channel waits for the retransmission of a lost datagram, the groups
// that come on the TCP channel meanwhile wait past the gap it leaves, as many
// as the proxy's store lets it send ahead (some hundreds). They are all taken
// (the bytes came over reliable channels and cannot come again), the group
// that fills the gap with them, and the session never ends for it: every
// byte arrives once and in order.
TEST_F(MultiClientStreamTest, SmallDownstreamGroupsFlatOutThroughLossArriveWholeAndInOrder) {
    constexpr size_t kGroupBytes = 64;
    constexpr double kLoss = 5;
    constexpr auto kSendTime = std::chrono::seconds(20);
    constexpr size_t kChunk = 64 * 1024;
    StreamProxyConfig config;
    config.udpLossPercent = kLoss;
    config.seed = 23;
    config.groupBytes = kGroupBytes;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    ASSERT_TRUE(startProxy(config));
    NetRelay::NetRelayClient* client = NetRelay::NetRelayApi::createMultiClient(
        false, "session-9", kRequestText, kGameAddress, "token=abc", 3, true);
    ASSERT_NE(client, nullptr);
    CheckedDownstream callback;
    // Ends the client before its callback goes, however the case ends.
    struct Ending {
        NetRelay::NetRelayClient* client;
        ~Ending() {
            client->close();
            NetRelay::NetRelayApi::release(client);
        }
    } ending{client};
    ASSERT_EQ(client->open("127.0.0.1", m_proxy->port(), &callback), 0);
    EXPECT_TRUE(waitFor(
        [&] {
            std::vector<StreamChannelInfo> c = m_proxy->channels();
            return callback.opens.load() == 1 && c.size() == 2 && c[0].authorised && c[1].authorised;
        },
        10000));
    // The proxy always has more to send than its store takes.
    uint64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + kSendTime;
    while (std::chrono::steady_clock::now() < end && callback.closeCodes().empty()) {
        if (m_proxy->pendingDownstream() < 4 * kChunk) {
            Bytes chunk(kChunk);
            for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = downByte(sent + j);
            m_proxy->send(std::move(chunk));
            sent += kChunk;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(waitFor([&] { return callback.received() >= sent || !callback.closeCodes().empty(); }, 60000))
        << callback.received() << " of " << sent << " bytes came down";
    EXPECT_EQ(callback.received(), sent);
    EXPECT_EQ(callback.firstBad(), -1);
    EXPECT_EQ(callback.closeCodes(), (std::vector<std::pair<int, int>>{}));
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_FALSE(channels[1].closed);
    EXPECT_GT(channels[1].groupsSent, 1000u) << "the BSX channel carried its share of the groups";
    EXPECT_GT(m_proxy->udpDropped(), 0u);
    std::printf("%zu-byte groups, %.0f %% loss: %llu bytes in %llu + %llu groups, %llu datagrams lost\n",
                kGroupBytes, kLoss, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(channels[0].groupsSent),
                static_cast<unsigned long long>(channels[1].groupsSent),
                static_cast<unsigned long long>(m_proxy->udpDropped()));
}

TEST_F(MultiClientStreamTest, VersionTwoPeerGetsStreamDataOnTheTcpMasterOnly) {
    StreamProxyConfig config;
    config.handshakeVersion = 2;
    ASSERT_TRUE(startProxy(config));
    ASSERT_TRUE(makeClient(true));
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<StreamChannelInfo> c = m_proxy->channels();
            return c.size() == 2 && c[0].authorised && c[1].authorised;
        },
        10000));
    const Bytes up = pattern(kMiB, 11);
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return m_client->send(d, n); },
        [&] { return m_proxy->upstreamSize(); }));
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 20000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    EXPECT_TRUE(channels[0].tcp);
    EXPECT_EQ(channels[0].streamDataBytes, up.size());
    EXPECT_EQ(channels[1].streamDataBytes + channels[1].groupFrames, 0u);
}

TEST_F(MultiClientStreamTest, LosingTheBsxChannelIsNoErrorLosingTheMasterEndsTheClient) {
    StreamProxyConfig config;
    config.downstream = StreamProxyConfig::Downstream::kRoundRobin;
    ASSERT_TRUE(startProxy(config));
    ASSERT_TRUE(makeClient(true));
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            std::vector<StreamChannelInfo> c = m_proxy->channels();
            return c.size() == 2 && c[0].authorised && c[1].authorised;
        },
        10000));
    const Bytes down = pattern(2 * kMiB, 12);
    const Bytes up = pattern(kMiB, 13);
    m_proxy->send(Bytes(down.begin(), down.begin() + static_cast<long>(kMiB)));
    ASSERT_TRUE(waitFor([&] { return m_callback.receivedSize() >= kMiB; }, 20000));
    m_proxy->dropChannel(2);
    m_proxy->send(Bytes(down.begin() + static_cast<long>(kMiB), down.end()));
    EXPECT_TRUE(sendPaced(
        up, [&](const uint8_t* d, int n) { return m_client->send(d, n); },
        [&] { return m_proxy->upstreamSize(); }));
    ASSERT_TRUE(waitFor([&] { return m_callback.receivedSize() >= down.size(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return m_proxy->upstreamSize() >= up.size(); }, 20000));
    EXPECT_TRUE(m_proxy->upstream() == up);
    {
        std::lock_guard<std::mutex> lock(m_callback.mutex);
        EXPECT_TRUE(m_callback.received == down);
    }
    EXPECT_TRUE(m_callback.closeCodes().empty()) << "a lost BSX channel is no error of the client";

    m_proxy->dropChannel(1);
    ASSERT_TRUE(waitFor([&] { return !m_callback.closeCodes().empty(); }, 10000));
    EXPECT_EQ(m_callback.closeCodes(), (std::vector<std::pair<int, int>>{{0, -12005}}));
}

// A proxy that accepts the TCP connection and never answers the handshake:
// the open time-out (5 s) covers the handshake too, so the client hears of it
// then, long before any receive time-out.
TEST_F(MultiClientStreamTest, SilentProxyEndsTheOpenAfterTheOpenTimeout) {
    StreamProxyConfig config;
    config.auth.kind = AuthAnswer::Kind::kSilent;
    ASSERT_TRUE(startProxy(config));
    ASSERT_TRUE(makeClient(false));
    m_client->setRecvTimeout(60000);
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor([&] { return !m_callback.closeCodes().empty(); }, 30000));
    EXPECT_EQ(m_callback.closeCodes(), (std::vector<std::pair<int, int>>{{0, -12038}}));
    EXPECT_EQ(m_callback.opens.load(), 0);
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_TRUE(channels[0].requestOk) << "the request went out and was never answered";
    EXPECT_FALSE(channels[0].authorised);
}

// A proxy that ends the master channel cleanly ends the client as cleanly:
// (0, 0), as after the caller's own close; a reset keeps its code (above).
TEST_F(MultiClientStreamTest, ProxyThatFinishesTheMasterEndsTheClientCleanly) {
    ASSERT_TRUE(startProxy(StreamProxyConfig()));
    ASSERT_TRUE(makeClient(false));
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor([&] { return m_callback.opens.load() == 1; }, 10000));
    ASSERT_TRUE(m_proxy->finishChannel(1));
    ASSERT_TRUE(waitFor([&] { return !m_callback.closeCodes().empty(); }, 10000));
    EXPECT_EQ(m_callback.closeCodes(), (std::vector<std::pair<int, int>>{{0, 0}}));
}

TEST_F(MultiClientStreamTest, RefusingProxyFailsTheOpenAndLeavesNothingBehind) {
    StreamProxyConfig config;
    config.auth.kind = AuthAnswer::Kind::kRefuse;
    config.auth.result = 9;
    ASSERT_TRUE(startProxy(config));
    m_proxy->send(pattern(1000, 8));  // would flow if the client took the refusal for consent
    const int fds = test_support::openDescriptorCount();
    const int threads = test_support::threadCount();

    ASSERT_TRUE(makeClient(false));
    ASSERT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), 0);
    ASSERT_TRUE(waitFor([&] { return !m_callback.closeCodes().empty(); }, 10000));
    EXPECT_EQ(m_callback.closeCodes(), (std::vector<std::pair<int, int>>{{0, -2015}}));
    EXPECT_EQ(m_callback.opens.load(), 0);
    const uint8_t byte = 1;
    m_client->send(&byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_callback.receivedSize(), 0u);
    std::vector<StreamChannelInfo> channels = m_proxy->channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_FALSE(channels[0].authorised);
    EXPECT_EQ(channels[0].streamDataBytes + channels[0].groupFrames, 0u);
    EXPECT_EQ(m_proxy->upstreamSize(), 0u);

    NetRelay::NetRelayApi::release(m_client);
    m_client = nullptr;
    NetRelay::NetRelayApi::cleanup();
    // The proxy closes its side once the client's is gone.
    EXPECT_TRUE(waitFor([&] { return test_support::openDescriptorCount() <= fds; }, 5000))
        << test_support::openDescriptorCount() << " > " << fds;
    EXPECT_TRUE(waitFor([&] { return test_support::threadCount() <= threads; }, 5000))
        << test_support::threadCount() << " > " << threads;
}

// ---- a caller faster than the peer -------------------------------------------------------

// Byte j of upstream frame f, so that order and content are checked at once
// without keeping what arrived.
uint8_t frameByte(uint64_t f, size_t j) { return static_cast<uint8_t>(f * 167 + j * 31 + (j >> 9)); }

void fillFrame(Bytes* frame, uint64_t f) {
    for (size_t j = 0; j < frame->size(); ++j) (*frame)[j] = frameByte(f, j);
}

// Checks upstream bytes against frameByte as they arrive (on the proxy's
// thread), frames of frameBytes each.
class OrderedUpstream {
public:
    explicit OrderedUpstream(size_t frameBytes) : m_frameBytes(frameBytes) {}
    void add(const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            if (m_firstBad.load() < 0 && data[i] != frameByte(m_frame, m_offset))
                m_firstBad.store(static_cast<int64_t>(m_checked.load() + i));
            if (++m_offset == m_frameBytes) {
                m_offset = 0;
                ++m_frame;
            }
        }
        m_checked.fetch_add(length);
    }
    uint64_t checked() const { return m_checked.load(); }
    // Offset of the first byte that differs, or -1.
    int64_t firstBad() const { return m_firstBad.load(); }

private:
    const size_t m_frameBytes;
    uint64_t m_frame = 0;  // proxy's thread only
    size_t m_offset = 0;   // in m_frame
    std::atomic<uint64_t> m_checked{0};
    std::atomic<int64_t> m_firstBad{-1};
};

// What a caller that offers frames without waiting saw.
struct OfferTally {
    uint64_t taken = 0;           // frames send took
    uint64_t refused = 0;         // send answers of -12028 ("full")
    uint64_t takenAfterFull = 0;  // frames taken right after a refusal
    int otherResult = 0;          // the first other send answer
    // Offers one frame (the next one after those taken); true when taken.
    bool offer(NetRelay::NetRelayClient* client, Bytes* frame) {
        fillFrame(frame, taken);
        const int r = client->send(frame->data(), static_cast<int>(frame->size()));
        if (r == 0) {
            ++taken;
            if (m_lastRefused) ++takenAfterFull;
            m_lastRefused = false;
            return true;
        }
        if (r == -12028) {
            ++refused;
            m_lastRefused = true;
        } else if (otherResult == 0) {
            otherResult = r;
        }
        return false;
    }

private:
    bool m_lastRefused = false;
};

// A multi-channel client of protocol type 3 (TCP channel only) or 4 (TCP
// master and a BSX channel) opened towards its own proxy, whose upstream is
// checked in order.
struct OpenStreamClient {
    OpenStreamClient(int type, double lossPercent, size_t frameBytes) : upstream(frameBytes) {
        StreamProxyConfig config;
        config.udpLossPercent = lossPercent;
        config.seed = 17;
        config.keepUpstream = false;  // checked as it arrives instead
        proxy = std::make_unique<FakeStreamProxy>(config);
        proxy->setUpstreamListener([this](const uint8_t* d, size_t n) { upstream.add(d, n); });
        client = NetRelay::NetRelayApi::createMultiClient(false, "session-9", kRequestText, kGameAddress,
                                                          "token=abc", 3, type == 4);
        channels = type == 4 ? 2 : 1;
    }
    ~OpenStreamClient() {
        if (client) {
            client->close();
            NetRelay::NetRelayApi::release(client);
        }
        proxy->stop();
    }
    // Use under ASSERT_TRUE.
    ::testing::AssertionResult open() {
        if (!proxy->start()) return ::testing::AssertionFailure() << "the proxy did not start";
        if (!client) return ::testing::AssertionFailure() << "no client";
        const int r = client->open("127.0.0.1", proxy->port(), &callback);
        if (r != 0) return ::testing::AssertionFailure() << "open returned " << r;
        if (!waitFor(
                [&] {
                    int authorised = 0;
                    for (const auto& c : proxy->channels()) authorised += c.authorised;
                    return callback.opens.load() == 1 && authorised == channels;
                },
                10000))
            return ::testing::AssertionFailure() << "not open with " << channels << " channels";
        return ::testing::AssertionSuccess();
    }

    OrderedUpstream upstream;
    std::unique_ptr<FakeStreamProxy> proxy;
    NetRelay::NetRelayClient* client = nullptr;
    ClientCallback callback;
    int channels = 1;
};

// The longest frame of a stream session: a channel's whole room less the
// stream protocol's header.
constexpr size_t kLongestStreamFrame = brisel::MultiChannelSession::kMaxFrameBytes - kAcLargeHeader;

// What the game server sends beside a caller's upstream: a group every 16 ms
// for as long as it runs, so that a case may outlast the session's receive
// time-out. Byte i of the stream is downByte(i).

class GameDownstream {
public:
    explicit GameDownstream(FakeStreamProxy* proxy) : m_thread([this, proxy] { run(proxy); }) {}
    ~GameDownstream() { stop(); }
    // Bytes sent in all.
    uint64_t stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
        return m_sent;
    }
    // Whether the bytes the client received are the stream's first ones.
    static bool isPrefix(const Bytes& received) {
        for (size_t i = 0; i < received.size(); ++i)
            if (received[i] != downByte(i)) return false;
        return true;
    }

private:
    static constexpr size_t kGroupBytes = 2048;
    void run(FakeStreamProxy* proxy) {
        while (!m_stop.load()) {
            Bytes group(kGroupBytes);
            for (size_t j = 0; j < group.size(); ++j) group[j] = downByte(m_sent + j);
            proxy->send(std::move(group));
            m_sent += kGroupBytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }
    std::atomic<bool> m_stop{false};
    uint64_t m_sent = 0;  // the thread's until it is joined
    std::thread m_thread;
};

// A caller that sends frames as fast as send takes them, through 0 % and 5 %
// loss on the BSX path: it is told "full" (-12028, that frame not taken)
// whenever the upstream store or a channel has no room, and taken again once
// acknowledgements made some; the session never ends for it. Every frame
// taken arrives whole and in order, and the memory held stays within the
// transport's bounds (also with the longest frames, each as long as a
// channel's whole send room); the game's downstream arrives whole and in order
// beside it. Small frames flat out make the proxy answer with a stream of
// small acknowledgements, and through loss the BSX channel holds thousands of
// them past each lost datagram: they must not take the receive memory that
// the retransmission filling the gap needs, or the channel stalls for good,
// the downstream with it, and the session ends when its receive time-out
// runs out.
TEST_F(MultiClientStreamTest, CallerFlatOutIsToldFullAndLosesNothing) {
    using std::chrono::milliseconds;
    struct Case {
        int type;
        double loss;
        size_t frameBytes;
        milliseconds offerTime;
    } cases[] = {
        {3, 0, kFrameBytes, milliseconds(2500)},
        {3, 5, kFrameBytes, milliseconds(2500)},
        {4, 0, kFrameBytes, milliseconds(2500)},
        {4, 5, kFrameBytes, milliseconds(2500)},
        {4, 5, 64, milliseconds(30000)},
        // The longest frames the stream session takes.
        {3, 0, kLongestStreamFrame, milliseconds(5000)},
        {4, 5, kLongestStreamFrame, milliseconds(5000)},
    };
    // The upstream store (32 MiB), the channels' send room (4 MiB each) and
    // what the proxy holds, with room to spare.
    constexpr long kHeldBoundKiB = 256 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.loss << " % loss, " << c.frameBytes
                                        << "-byte frames for " << c.offerTime.count() << " ms");
        OpenStreamClient s(c.type, c.loss, c.frameBytes);
        ASSERT_TRUE(s.open());
        const long heldBefore = test_support::heldMemoryKiB();
        long heldMost = heldBefore;
        OfferTally tally;
        Bytes frame(c.frameBytes);
        GameDownstream game(s.proxy.get());
        // However fast this machine's loopback, the caller meets a full
        // store once: the proxy acknowledges nothing until then.
        s.proxy->holdAcknowledgements(true);
        const auto end = std::chrono::steady_clock::now() + c.offerTime;
        bool ended = false;
        while (std::chrono::steady_clock::now() < end && tally.otherResult == 0 && !ended) {
            // A refused caller tries again a moment later.
            if (!tally.offer(s.client, &frame)) {
                s.proxy->holdAcknowledgements(false);
                std::this_thread::sleep_for(milliseconds(1));
            }
            if (tally.taken % 16 == 0) {
                heldMost = std::max(heldMost, test_support::heldMemoryKiB());
                ended = !s.callback.closeCodes().empty();
            }
        }
        s.proxy->holdAcknowledgements(false);
        const uint64_t downBytes = game.stop();
        EXPECT_EQ(tally.otherResult, 0);
        EXPECT_GT(tally.refused, 0u) << "the caller was never told full";
        EXPECT_GT(tally.takenAfterFull, 0u);
        const uint64_t bytes = tally.taken * c.frameBytes;
        EXPECT_TRUE(
            waitFor([&] { return s.upstream.checked() >= bytes || !s.callback.closeCodes().empty(); }, 60000))
            << s.upstream.checked() << " of " << bytes << " bytes arrived";
        EXPECT_EQ(s.upstream.checked(), bytes);
        EXPECT_EQ(s.upstream.firstBad(), -1);
        EXPECT_TRUE(waitFor(
            [&] { return s.callback.receivedSize() >= downBytes || !s.callback.closeCodes().empty(); },
            60000))
            << s.callback.receivedSize() << " of " << downBytes << " bytes came down";
        {
            std::lock_guard<std::mutex> lock(s.callback.mutex);
            EXPECT_EQ(s.callback.received.size(), downBytes);
            EXPECT_TRUE(GameDownstream::isPrefix(s.callback.received));
        }
        EXPECT_EQ(s.callback.closeCodes(), (std::vector<std::pair<int, int>>{}));
        EXPECT_LT(heldMost - heldBefore, kHeldBoundKiB);
        std::printf(
            "type %d, %.0f %% loss, %zu-byte frames: %llu frames taken, %llu refused, held at most %ld KiB "
            "more\n",
            c.type, c.loss, c.frameBytes, static_cast<unsigned long long>(tally.taken),
            static_cast<unsigned long long>(tally.refused), heldMost - heldBefore);
    }
}

// A peer whose acknowledgements stall for 2 s while the caller sends 1000
// small frames a second: the store fills within its bound of 1024 frames, the
// caller is told "full" until the peer acknowledges again, and then its
// frames are taken; the session never ends, nothing is lost or reordered.
TEST_F(MultiClientStreamTest, PeerThatStopsAcknowledgingLeavesTheSessionAlive) {
    constexpr size_t kSmallFrame = 200;
    constexpr int kOffersHeld = 2000;  // 2 s at one offer a millisecond
    constexpr int kOffers = 3000;
    for (const int type : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        OpenStreamClient s(type, 0, kSmallFrame);
        ASSERT_TRUE(s.open());
        s.proxy->holdAcknowledgements(true);
        OfferTally tally;
        Bytes frame(kSmallFrame);
        uint64_t takenWhileHeld = 0;
        uint64_t refusedWhileHeld = 0;
        for (int i = 0; i < kOffers && tally.otherResult == 0; ++i) {
            if (i == kOffersHeld) {
                takenWhileHeld = tally.taken;
                refusedWhileHeld = tally.refused;
                s.proxy->holdAcknowledgements(false);
            }
            tally.offer(s.client, &frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(tally.otherResult, 0);
        EXPECT_GT(refusedWhileHeld, 0u);
        EXPECT_LE(takenWhileHeld, 1024u) << "the upstream store holds at most 1024 frames";
        EXPECT_GT(tally.taken, takenWhileHeld) << "no frame was taken once the peer acknowledged again";
        EXPECT_GT(tally.takenAfterFull, 0u);
        const uint64_t bytes = tally.taken * kSmallFrame;
        EXPECT_TRUE(
            waitFor([&] { return s.upstream.checked() >= bytes || !s.callback.closeCodes().empty(); }, 30000))
            << s.upstream.checked() << " of " << bytes << " bytes arrived";
        EXPECT_EQ(s.upstream.checked(), bytes);
        EXPECT_EQ(s.upstream.firstBad(), -1);
        EXPECT_TRUE(s.callback.closeCodes().empty());
    }
}

// Checks upstream bytes as they arrive (on the proxy's thread) against the
// frames the caller had taken, of any lengths, frame k filled by fillFrame
// with k. A frame is expected before it is offered (its bytes may arrive
// before send returns) and withdrawn when send did not take it.
class TakenUpstream {
public:
    void expect(size_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lengths.push_back(length);
        m_expected += length;
    }
    void withdraw() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected -= m_lengths.back();
        m_lengths.pop_back();
    }
    void add(const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < length; ++i, ++m_checked) {
            const bool known = m_frame < m_lengths.size();
            if (m_firstBad < 0 && (!known || data[i] != frameByte(m_frame, m_offset)))
                m_firstBad = static_cast<int64_t>(m_checked);
            if (known && ++m_offset == m_lengths[m_frame]) {
                m_offset = 0;
                ++m_frame;
            }
        }
    }
    // Whether every byte of every frame taken arrived, and nothing else.
    bool complete() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checked >= m_expected;
    }
    ::testing::AssertionResult exact() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_firstBad >= 0) return ::testing::AssertionFailure() << "byte " << m_firstBad << " differs";
        if (m_checked != m_expected)
            return ::testing::AssertionFailure() << m_checked << " of " << m_expected << " bytes arrived";
        return ::testing::AssertionSuccess();
    }

private:
    std::mutex m_mutex;
    std::vector<size_t> m_lengths;
    uint64_t m_expected = 0;
    uint64_t m_checked = 0;
    size_t m_frame = 0;
    size_t m_offset = 0;
    int64_t m_firstBad = -1;
};

// A frame longer than any room the client will ever have is refused with a
// code of its own (-12050), distinct from "full" (-12028, try again): a
// caller that retried it would wait for ever. Each kind's longest frame is
// then taken and a short one after it, and both arrive: the session goes on.
// The plain TCP client queues whatever it is given, so no frame is too long
// for it: it takes the frames the others refuse.
TEST_F(MultiClientStreamTest, FrameThatCanNeverFitIsRefusedAsSuchAndTheSessionGoesOn) {
    constexpr size_t kMost = brisel::MultiChannelSession::kMaxFrameBytes;
    constexpr size_t kStoreBytes = 32 * kMiB;
    constexpr int kNever = brisel::kSessionErrFrameTooLarge;
    struct Case {
        const char* kind;
        int protoType;   // what getProtoType reports
        int mode;        // createMultiClient's; 0: the plain TCP client
        bool noTcp;      // createMultiClient's last flag
        bool stream;     // the proxy speaks the stream protocol
        size_t longest;  // the longest frame taken
        int tooLong;     // the answer to a longer one
    } cases[] = {
        {"plain TCP client", 1, 0, false, false, kMost, 0},
        {"single session over TCP", 1, 2, false, false, kMost, kNever},
        {"single session over BSX", 2, 1, false, false, kMost, kNever},
        {"stream session, TCP channel", 3, 3, false, true, kLongestStreamFrame, kNever},
        {"stream session, TCP and BSX channels", 4, 3, true, true, kLongestStreamFrame, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        StreamProxyConfig config;
        config.protocol = c.stream ? StreamProxyConfig::Protocol::kStream : StreamProxyConfig::Protocol::kRaw;
        config.keepUpstream = false;
        FakeStreamProxy proxy(config);
        TakenUpstream upstream;
        proxy.setUpstreamListener([&upstream](const uint8_t* d, size_t n) { upstream.add(d, n); });
        ASSERT_TRUE(proxy.start());
        NetRelay::NetRelayClient* client =
            c.mode == 0 ? NetRelay::NetRelayApi::createNetClient(NetRelay::kNetRelayProtoTcp)
                        : NetRelay::NetRelayApi::createMultiClient(
                              false, "session-9", kRequestText, kGameAddress, "token=abc", c.mode, c.noTcp);
        ASSERT_NE(client, nullptr);
        ClientCallback callback;
        EXPECT_EQ(client->getProtoType(), c.protoType);
        ASSERT_EQ(client->open("127.0.0.1", proxy.port(), &callback), 0);
        const int channels = c.protoType == 4 ? 2 : 1;
        EXPECT_TRUE(waitFor(
            [&] {
                int ready = 0;
                for (const auto& ch : proxy.channels()) ready += !c.stream || ch.authorised;
                return callback.opens.load() == 1 && ready == channels;
            },
            10000));

        uint64_t taken = 0;
        Bytes frame;
        // Offers a frame of `length` bytes; a caller told "full" tries again
        // a moment later. Returns the first other answer.
        auto offer = [&](size_t length) {
            frame.resize(length);
            fillFrame(&frame, taken);
            int r = brisel::kConnErrSendQueueFull;
            waitFor(
                [&] {
                    upstream.expect(length);
                    r = client->send(frame.data(), static_cast<int>(frame.size()));
                    if (r != 0) upstream.withdraw();
                    return r != brisel::kConnErrSendQueueFull;
                },
                20000);
            if (r == 0) ++taken;
            return r;
        };
        EXPECT_EQ(offer(c.longest + 1), c.tooLong);
        EXPECT_EQ(offer(kStoreBytes + 1), c.tooLong);
        EXPECT_EQ(offer(c.longest), 0);
        EXPECT_EQ(offer(1000), 0);
        EXPECT_TRUE(waitFor([&] { return upstream.complete() || !callback.closeCodes().empty(); }, 60000));
        EXPECT_TRUE(upstream.exact());
        EXPECT_EQ(callback.closeCodes(), (std::vector<std::pair<int, int>>{}));
        client->close();
        NetRelay::NetRelayApi::release(client);
        proxy.stop();
    }
}

TEST_F(MultiClientStreamTest, RequestThatCannotBeBuiltFailsTheOpen) {
    ASSERT_TRUE(startProxy(StreamProxyConfig()));
    ASSERT_TRUE(makeClient(false, "not-an-address"));
    EXPECT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), -2009);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_proxy->channels().size(), 0u) << "no connection is made";
    EXPECT_EQ(m_callback.opens.load(), 0);
    EXPECT_TRUE(m_callback.closeCodes().empty());
}

TEST_F(MultiClientStreamTest, ModeWithoutHandshakeListenerFailsTheOpen) {
    ASSERT_TRUE(startProxy(StreamProxyConfig()));
    // Modes other than 1 to 3 run a stream session without a handshake
    // listener: no connection of it could ever be authorised.
    m_client = NetRelay::NetRelayApi::createMultiClient(false, "s", kRequestText, kGameAddress, "token=abc",
                                                        7, false);
    ASSERT_NE(m_client, nullptr);
    EXPECT_EQ(m_client->getProtoType(), 4);
    EXPECT_EQ(m_client->open("127.0.0.1", m_proxy->port(), &m_callback), -12040);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_proxy->channels().size(), 0u) << "no connection is made";
    EXPECT_EQ(m_callback.opens.load(), 0);
}

}  // namespace
