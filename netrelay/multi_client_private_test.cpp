#include "netrelay/multi_client_private.h"

#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"

#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay_proxy::FakeRelayProxy;
using relay_proxy::ProxyRequest;

constexpr int kModeBsx = 1;
constexpr int kModeTcp = 2;

// Records every callback of the caller's side; tests wait on it.
class Recorder : public NetRelay::NetRelayCallback {
public:
    struct Event {
        int code;
        int subCode;
    };
    void onOpen(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!closes.empty()) afterClose = true;
        opens.push_back({code, subCode});
        m_cond.notify_all();
    }
    void onRecv(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!closes.empty()) afterClose = true;
        received.insert(received.end(), data, data + length);
        m_cond.notify_all();
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        closes.push_back({code, subCode});
        m_cond.notify_all();
    }

    bool waitFor(int ms, const std::function<bool()>& cond) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), cond);
    }
    bool waitOpen(int ms) {
        return waitFor(ms, [this] { return !opens.empty() || !closes.empty(); });
    }
    bool waitClose(int ms) {
        return waitFor(ms, [this] { return !closes.empty(); });
    }
    bool waitReceived(size_t n, int ms) {
        return waitFor(ms, [this, n] { return received.size() >= n || !closes.empty(); });
    }
    size_t receivedSize() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return received.size();
    }
    std::vector<uint8_t> takeReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint8_t> out;
        out.swap(received);
        return out;
    }
    std::vector<Event> closeEvents() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return closes;
    }
    int openCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(opens.size());
    }

    std::vector<Event> opens, closes;
    std::vector<uint8_t> received;
    bool afterClose = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Polls until the process is back at (or below) the counts of a baseline.
bool settlesTo(int threads, int fds, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (test_support::threadCount() <= threads && test_support::openDescriptorCount() <= fds) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The authorisation the client core sends itself after onOpen in the
// single-connection modes.
std::vector<uint8_t> authRequest(int mode) {
    unsigned char* request = nullptr;
    const unsigned int length =
        ProxyProtoHelper::getAuthReq(&request, false, false, "10.1.2.3", "game-text", "token=abc", mode);
    std::vector<uint8_t> out;
    if (request && length > 0) out.assign(request, request + length);
    ProxyProtoHelper::freeCommReq(request);
    return out;
}

// Opens a client of the mode against the proxy, authorises as the client
// core does and checks the proxy's answer.
std::unique_ptr<NetRelay::NetRelayClient, void (*)(NetRelay::NetRelayClient*)> openAuthorised(
    int mode, FakeRelayProxy& proxy, Recorder& recorder) {
    std::unique_ptr<NetRelay::NetRelayClient, void (*)(NetRelay::NetRelayClient*)> client(
        NetRelay::NetRelayApi::createMultiClient(false, "session-text", "req-text", "10.1.2.3", "auth", mode,
                                                 false),
        NetRelay::NetRelayApi::release);
    EXPECT_EQ(0, client->open("127.0.0.1", proxy.port(), &recorder));
    EXPECT_TRUE(recorder.waitOpen(10000));
    EXPECT_EQ(1, recorder.openCount());
    const std::vector<uint8_t> request = authRequest(mode);
    EXPECT_EQ(0, client->send(request.data(), static_cast<int>(request.size())));
    EXPECT_TRUE(recorder.waitReceived(8, 10000));
    std::vector<uint8_t> reply = recorder.takeReceived();
    EXPECT_GE(reply.size(), 8u);
    int result = -1;
    unsigned short value = 1;
    EXPECT_EQ(0, ProxyProtoHelper::parseAuthRsp(reply.data(), static_cast<int>(reply.size()), result, value));
    EXPECT_EQ(0, result);
    // The session itself sent nothing before: the proxy's first bytes were
    // the caller's own request.
    EXPECT_TRUE(proxy.waitForRequests(1, 5000));
    auto requests = proxy.requests();
    EXPECT_EQ(1u, requests.size());
    if (!requests.empty()) {
        EXPECT_EQ(request, requests[0].raw);
    }
    return client;
}

TEST(MultiClientPrivate, ProtoTypeFollowsTheMode) {
    struct Case {
        int mode;
        bool noTcp;
        NetRelay::NetRelayProtoType want;
    };
    const Case cases[] = {
        {1, false, NetRelay::kNetRelayProtoBsxSingle},  {2, false, NetRelay::kNetRelayProtoTcp},
        {3, false, NetRelay::kNetRelayProtoMultiTcp},   {3, true, NetRelay::kNetRelayProtoMultiNoTcp},
        {7, false, NetRelay::kNetRelayProtoMultiNoTcp},
    };
    for (const Case& c : cases) {
        NetRelay::MultiClientPrivate client(false, "s", "r", "1.2.3.4", "a", c.mode, c.noTcp);
        EXPECT_EQ(c.want, client.getProtoType()) << c.mode;
    }
    NetRelay::NetRelayApi::cleanup();
}

TEST(MultiClientPrivate, BuildsTheStreamAuthorisationAndChecksReplies) {
    NetRelay::MultiClientPrivate client(false, "s", "req-text", "10.9.8.7", "token", 3, false);
    ProxyRequest parsed;
    size_t used = 0;
    const auto& raw = client.authRequest();
    ASSERT_EQ(relay_proxy::RequestParse::kComplete,
              relay_proxy::readProxyRequest(raw.data(), raw.size(), parsed, &used));
    EXPECT_EQ(raw.size(), used);
    EXPECT_EQ(1, parsed.code);
    EXPECT_EQ(3, parsed.mode);
    EXPECT_EQ("10.9.8.7", parsed.address);
    EXPECT_EQ("req-text", parsed.text);
    const std::string payload(parsed.payload.begin(), parsed.payload.end());
    EXPECT_EQ("token&ProtoSelect=multi", payload);
    EXPECT_TRUE(parsed.checksumOk);

    NetRelay::MultiClientPrivate::MultiChannelAdapter adapter(nullptr, raw);
    EXPECT_EQ(static_cast<int>(raw.size()), adapter.getHandshakeReqLen(1));
    std::vector<unsigned char> filled(raw.size(), 0xEE);
    EXPECT_EQ(0, adapter.fillHandshakeReq(1, static_cast<int>(filled.size()), filled.data()));
    EXPECT_EQ(raw, filled);

    struct Reply {
        std::vector<unsigned char> bytes;
        int want;
    };
    const Reply replies[] = {
        {{0xFC, 0xCF, 2, 0, 0, 0, 0}, -2015},           // 7 bytes
        {{0xFC, 0xCF, 2, 0, 0, 9, 0, 1}, -2015},        // the proxy refused
        {{0xCF, 0xFC, 2, 0, 0, 0, 0, 0}, -2015},        // magic
        {{0xFC, 0xCF, 3, 0, 0, 0, 0, 0}, -2015},        // type
        {{0xFC, 0xCF, 2, 0, 0, 0, 0, 0, 'x', 'y'}, 0},  // stream bytes after the reply
    };
    for (const Reply& r : replies)
        EXPECT_EQ(r.want, adapter.checkHandshakeRsp(r.bytes.data(), static_cast<int>(r.bytes.size()), 1));
    NetRelay::NetRelayApi::cleanup();
}

// Counts the process's threads and descriptors before a test, and checks
// that the client left none behind.
class MultiClientResources : public ::testing::Test {
protected:
    void SetUp() override {
        // A sanitizer may start a helper thread of its own with the first
        // thread made; make one first so the baseline already holds it.
        std::thread([] {}).join();
        m_threads = test_support::threadCount();
        m_fds = test_support::openDescriptorCount();
    }
    // Everything the client started is gone once it is released and the
    // runtime stopped.
    // proxySeesEnd: the client's end reaches the proxy (a connection that
    // the session released after its receive time-out sends nothing).
    void expectNothingLeft(FakeRelayProxy& proxy, bool proxySeesEnd = true) {
        NetRelay::NetRelayApi::cleanup();
        if (proxySeesEnd) {
            EXPECT_TRUE(proxy.waitIdle(10000));
        }
        proxy.stop();
        EXPECT_TRUE(settlesTo(m_threads, m_fds))
            << "threads " << test_support::threadCount() << " vs " << m_threads << ", fds "
            << test_support::openDescriptorCount() << " vs " << m_fds;
    }
    int m_threads = 0;
    int m_fds = 0;
};

class MultiClientThroughProxy : public MultiClientResources, public ::testing::WithParamInterface<int> {};

// 8 MiB each way through an echoing proxy, byte-exact. The sender keeps at
// most a window of bytes unanswered, as any caller of a bounded transport must.
TEST_P(MultiClientThroughProxy, MovesEightMegabytesEachWayAndClosesOnce) {
    FakeRelayProxy proxy;
    // BSX goes through 5 % loss each way (seeded, so a failure replays).
    if (GetParam() == kModeBsx) proxy.bsxLossPercent = 5;
    proxy.bsxLossSeed = 11;
    ASSERT_TRUE(proxy.start());
    Recorder recorder;
    auto client = openAuthorised(GetParam(), proxy, recorder);

    constexpr size_t kTotal = 8u << 20;
    constexpr size_t kChunk = 16 * 1024;
    constexpr size_t kWindow = 256 * 1024;
    std::vector<uint8_t> data(kTotal);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    size_t sent = 0;
    while (sent < kTotal) {
        ASSERT_TRUE(recorder.waitFor(
            30000, [&] { return sent < recorder.received.size() + kWindow || !recorder.closes.empty(); }));
        ASSERT_TRUE(recorder.closeEvents().empty());
        const size_t n = std::min(kChunk, kTotal - sent);
        ASSERT_EQ(0, client->send(data.data() + sent, static_cast<int>(n)));
        sent += n;
    }
    ASSERT_TRUE(recorder.waitReceived(kTotal, 60000)) << "loss seed " << proxy.bsxLossSeed;
    EXPECT_TRUE(recorder.takeReceived() == data);
    if (GetParam() == kModeBsx) {
        EXPECT_GT(proxy.bsxDropped(), 0u);
        EXPECT_EQ(1, proxy.bsxConnectionCount());
    }

    client->close();
    client->close();
    auto closes = recorder.closeEvents();
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0, closes[0].code);
    EXPECT_EQ(0, closes[0].subCode);
    EXPECT_EQ(NetRelay::kErrReopenAfterClose, client->open("127.0.0.1", proxy.port(), &recorder));
    client.reset();
    EXPECT_EQ(1u, recorder.closeEvents().size());
    EXPECT_FALSE(recorder.afterClose);
    expectNothingLeft(proxy);
}

// The caller closes while the proxy is still streaming to it.
TEST_P(MultiClientThroughProxy, CloseDuringTransferEndsOnceAndCleanly) {
    FakeRelayProxy proxy;
    proxy.backend = relay_proxy::makeSourceBackend(int64_t{1} << 40);
    ASSERT_TRUE(proxy.start());
    Recorder recorder;
    auto client = openAuthorised(GetParam(), proxy, recorder);
    ASSERT_TRUE(recorder.waitReceived(256 * 1024, 30000));
    client->close();
    auto closes = recorder.closeEvents();
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0, closes[0].code);
    EXPECT_EQ(0, closes[0].subCode);
    client.reset();
    EXPECT_FALSE(recorder.afterClose);
    expectNothingLeft(proxy);
}

// How a session that the far side ends is reported: onClose once with the
// session's code.
TEST_P(MultiClientThroughProxy, PeerThatGoesAwayEndsTheClientOnce) {
    struct Case {
        const char* name;
        std::shared_ptr<relay_proxy::IRelayBackend> backend;
        int recvTimeoutMs;
        int wantTcp;  // subCode in TCP mode
        int wantBsx;  // subCode in BSX mode
    };
    const Case cases[] = {
        // The proxy closes the connection: over TCP an orderly end, (0, 0)
        // like the caller's own close; the BSX peer's FIN keeps its code.
        {"peer closes", relay_proxy::makeCloseBackend(), 16000, 0, -10010},
        // The peer stays silent: the session's receive time-out, blamed on the
        // network (no keep-alive sample ever came).
        {"peer silent", relay_proxy::makeSilentBackend(), 1200, -12042, -12042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelayProxy proxy;
        proxy.backend = c.backend;
        ASSERT_TRUE(proxy.start());
        Recorder recorder;
        std::unique_ptr<NetRelay::NetRelayClient, void (*)(NetRelay::NetRelayClient*)> client(
            NetRelay::NetRelayApi::createMultiClient(false, "s", "r", "10.1.2.3", "a", GetParam(), false),
            NetRelay::NetRelayApi::release);
        client->setRecvTimeout(c.recvTimeoutMs);
        ASSERT_EQ(0, client->open("127.0.0.1", proxy.port(), &recorder));
        ASSERT_TRUE(recorder.waitOpen(10000));
        const std::vector<uint8_t> request = authRequest(GetParam());
        ASSERT_EQ(0, client->send(request.data(), static_cast<int>(request.size())));
        ASSERT_TRUE(recorder.waitClose(20000));
        client->close();
        client.reset();
        auto closes = recorder.closeEvents();
        ASSERT_EQ(1u, closes.size());
        EXPECT_EQ(0, closes[0].code);
        EXPECT_EQ(GetParam() == kModeTcp ? c.wantTcp : c.wantBsx, closes[0].subCode);
        EXPECT_FALSE(recorder.afterClose);
        expectNothingLeft(proxy, GetParam() == kModeTcp || c.recvTimeoutMs > 10000);
    }
}

// A caller that sends far more than the BSX connection's send memory holds,
// without waiting for anything, through 5 % loss each way: what does not fit
// waits in order, and once too much waits, send tells the caller with -12028
// (that chunk not taken) while the session goes on. Every chunk taken comes
// back from the echoing proxy, whole and in order.
TEST_F(MultiClientResources, CallerFasterThanTheBsxLinkIsToldBySendAndLosesNothing) {
    FakeRelayProxy proxy;
    proxy.bsxLossPercent = 5;
    proxy.bsxLossSeed = 3;
    ASSERT_TRUE(proxy.start());
    Recorder recorder;
    auto client = openAuthorised(kModeBsx, proxy, recorder);
    std::vector<uint8_t> taken;
    int refused = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        std::vector<uint8_t> chunk(64 * 1024, static_cast<uint8_t>(i * 13 + 5));
        std::memcpy(chunk.data(), &i, sizeof(i));
        const int r = client->send(chunk.data(), static_cast<int>(chunk.size()));
        if (r == 0) {
            taken.insert(taken.end(), chunk.begin(), chunk.end());
        } else {
            EXPECT_EQ(-12028, r) << "chunk " << i;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken.size(), 4u * 512000);
    ASSERT_TRUE(recorder.waitReceived(taken.size(), 60000))
        << recorder.receivedSize() << " of " << taken.size() << " bytes came back";
    EXPECT_TRUE(recorder.takeReceived() == taken) << "the echo differs from what was taken";
    EXPECT_TRUE(recorder.closeEvents().empty());
    EXPECT_GT(proxy.bsxDropped(), 0u);

    client->close();
    auto closes = recorder.closeEvents();
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(0, closes[0].code);
    EXPECT_EQ(0, closes[0].subCode);
    client.reset();
    EXPECT_FALSE(recorder.afterClose);
    expectNothingLeft(proxy);
}

INSTANTIATE_TEST_SUITE_P(Modes, MultiClientThroughProxy, ::testing::Values(kModeTcp, kModeBsx),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == kModeTcp ? "Tcp" : "Bsx");
                         });

TEST(MultiClientPrivate, OpenFailuresAndClosesWithoutOpen) {
    Recorder recorder;
    {
        // Closing a client that never opened delivers nothing.
        NetRelay::MultiClientPrivate client(false, "s", "r", "1.2.3.4", "a", kModeTcp, false);
        client.close();
        EXPECT_EQ(NetRelay::kErrReopenAfterClose, client.open("127.0.0.1", 9, &recorder));
    }
    {
        NetRelay::MultiClientPrivate client(false, "s", "r", "1.2.3.4", "a", kModeTcp, false);
        EXPECT_EQ(NetRelay::kErrBadArgument, client.open("localhost", 9, &recorder));
        EXPECT_EQ(NetRelay::kErrBadArgument, client.open("127.0.0.1", 0, &recorder));
    }
    EXPECT_TRUE(recorder.closeEvents().empty());
    NetRelay::NetRelayApi::cleanup();
}

}  // namespace
