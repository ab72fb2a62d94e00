#include "brisel-sdk/session/single_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/session/multi_session_api_wrapper.h"
#include "brisel-sdk/session/session_test_support.h"
#include "tests/peers/bsx_udp_peer/bsx_udp_peer.h"

namespace brisel {
namespace {

using test::drain;
using test::FakeConnection;
using test::RecordingCallback;
using test::runOnIo;
using test::waitFor;

// Long enough that no open time-out falls inside a test on a busy machine.
constexpr int kOpenTimeoutMs = 120000;

// A single session whose one connection is a fake.
class FakeSingleSession : public SingleSession {
public:
    FakeSingleSession() : SingleSession(bufferPool(), timerPool(), true) {}
    std::shared_ptr<FakeConnection> fake;

protected:
    std::shared_ptr<Connection> createConnection(const ConnectionOptions&) override {
        fake = std::make_shared<FakeConnection>();
        return fake;
    }
};

// The proxy handshake as a test sees it: a fixed request; a reply (eight
// bytes, as the relay proxy's) is good when it starts with "OK".
class TestHandshake : public IHandshakeListener {
public:
    std::vector<unsigned char> request = {'A', 'U', 'T', 'H'};
    int rejectCode = -2015;
    std::atomic<int> checks{0};
    int getHandshakeReqLen(int) override { return static_cast<int>(request.size()); }
    int fillHandshakeReq(int, int length, unsigned char* buffer) override {
        std::memcpy(buffer, request.data(), std::min<size_t>(static_cast<size_t>(length), request.size()));
        return 0;
    }
    int checkHandshakeRsp(const unsigned char* data, int length, int) override {
        ++checks;
        return length == SingleSession::kHandshakeRspLen && data[0] == 'O' && data[1] == 'K' ? 0 : rejectCode;
    }
};

class SingleSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, initSdk()); }
    void TearDown() override {
        m_session.reset();
        cleanupSdk();
    }
    std::shared_ptr<FakeSingleSession> openFake(bool handshake) {
        m_session = std::make_shared<FakeSingleSession>();
        m_session->setCallback(m_callback);
        if (handshake) m_session->setHandshakeListener(m_handshake);
        SocketAddr address("127.0.0.1", 9);
        EXPECT_EQ(0, m_session->open(&address, kOpenTimeoutMs));
        return m_session;
    }
    void connect() {
        runOnIo([&] { m_session->fake->changeState(kConnStateConnected); });
        drain();
    }
    int deliver(const std::string& text) {
        int r = 0;
        runOnIo([&] { r = m_session->fake->deliver(std::vector<uint8_t>(text.begin(), text.end())); });
        drain();
        return r;
    }
    std::string received() {
        auto b = m_callback->bytes();
        return std::string(b.begin(), b.end());
    }

    std::shared_ptr<FakeSingleSession> m_session;
    std::shared_ptr<RecordingCallback> m_callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<TestHandshake> m_handshake = std::make_shared<TestHandshake>();
};

TEST_F(SingleSessionTest, WithoutHandshakeOpensAtConnectAndDeliversEveryBlock) {
    openFake(false);
    EXPECT_EQ(0, m_callback->openCount());
    connect();
    EXPECT_EQ(1, m_callback->openCount());
    EXPECT_TRUE(m_session->fake->sent().empty());  // the session sends no authorisation itself
    EXPECT_EQ(0, deliver("first "));
    EXPECT_EQ(0, deliver("second"));
    EXPECT_EQ("first second", received());
    EXPECT_EQ(2, m_callback->blockCount());
}

// The reply is the first eight bytes of the stream, however the reads cut
// them; what follows it is data, also in the read that ends the reply.
TEST_F(SingleSessionTest, HandshakeReplyIsTakenByItsLengthBeforeAnyData) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        int wantOpens;
        std::vector<int> wantErrors;
        std::string wantReceived;
    };
    const Case cases[] = {
        {"reply alone, then data", {"OK-reply", "data"}, 1, {}, "data"},
        {"reply and data in one read", {"OK-replyfirst ", "data"}, 1, {}, "first data"},
        {"reply cut over three reads", {"OK-", "re", "plyfirst ", "data"}, 1, {}, "first data"},
        {"refused reply", {"NO-replymore", "data"}, 0, {-2015}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_callback = std::make_shared<RecordingCallback>();
        m_handshake = std::make_shared<TestHandshake>();
        openFake(true);
        connect();
        EXPECT_EQ(m_handshake->request, m_session->fake->sent());
        EXPECT_EQ(0, m_callback->openCount());
        for (const std::string& r : c.reads) deliver(r);
        EXPECT_EQ(1, m_handshake->checks.load());
        EXPECT_EQ(c.wantOpens, m_callback->openCount());
        EXPECT_EQ(c.wantErrors, m_callback->errorCodes());
        EXPECT_EQ(c.wantReceived, received());
        if (!c.wantErrors.empty()) {
            EXPECT_EQ(std::vector<std::string>{"Fail to processHandshakeRsp"}, m_callback->errorMessages());
        }
    }
}

TEST_F(SingleSessionTest, GetInfoReadsTheConnectionCounters) {
    {
        auto fresh = std::make_shared<FakeSingleSession>();
        int32_t small = 0;
        EXPECT_EQ(-401, fresh->getInfo(SingleSession::kInfoPktRecv, &small, 4));  // before open
    }
    auto s = openFake(false);
    s->fake->setMonitor(kMonitorPacketsRecv, 11);
    s->fake->setMonitor(kMonitorPacketsSent, 12);
    s->fake->setMonitor(kMonitorBytesRecv, 1LL << 33);
    s->fake->setMonitor(kMonitorBytesSent, 14);
    struct Case {
        int type;
        int length;
        int wantResult;
        int64_t wantValue;
    };
    const Case cases[] = {
        {256, 4, 0, 11},       {257, 4, 0, 12},     {258, 8, 0, 1LL << 33},
        {259, 8, 0, 14},       {258, 4, -13000, 0},  // the 64-bit counters need 8 bytes
        {260, 288, -12024, 0}, {255, 8, -12024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        int64_t value = 0;
        EXPECT_EQ(c.wantResult, s->getInfo(c.type, &value, c.length));
        const int64_t got = c.length == 4 ? static_cast<int32_t>(value & 0xFFFFFFFF) : value;
        EXPECT_EQ(c.wantValue, got);
    }
}

TEST_F(SingleSessionTest, StreamFramesAreNotSentAndSucceed) {
    openFake(false);
    connect();
    const unsigned char info[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, m_session->sendFrame(info, 4, 100));
    EXPECT_EQ(0, m_session->setFrameProcessInfo(info, 4, 5));
    EXPECT_EQ(0, m_session->send(info, 4));
    drain();
    EXPECT_EQ(std::vector<uint8_t>(info, info + 4), m_session->fake->sent());
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

// A frame is refused at once (-12028, nothing of it taken, the session goes
// on) when it and the frames still on their way to the connection would pass
// the connection's room; once handed on, frames no longer count.
TEST_F(SingleSessionTest, FramesOnTheirWayCountAgainstTheConnectionsRoom) {
    openFake(false);
    connect();
    m_session->fake->sendRoom = 1000;
    const std::vector<unsigned char> a(600, 'a'), b(600, 'b'), c(400, 'c');
    {
        // The input/output thread is held, so every frame is still on its way.
        std::promise<void> hold;
        std::shared_future<void> held = hold.get_future().share();
        NetThread::PostTask(NetThread::IO, [held] { held.wait(); });
        EXPECT_EQ(0, m_session->send(a.data(), 600));
        EXPECT_EQ(-12028, m_session->send(b.data(), 600));
        EXPECT_EQ(0, m_session->send(c.data(), 400));
        EXPECT_EQ(-12028, m_session->send(c.data(), 1));
        hold.set_value();
    }
    drain();
    std::vector<uint8_t> want(a.begin(), a.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(want, m_session->fake->sent());
    EXPECT_EQ(0, m_session->send(b.data(), 600));
    m_session->fake->sendRoom = 0;
    EXPECT_EQ(-12028, m_session->send(b.data(), 1));
    drain();
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(want, m_session->fake->sent());
    EXPECT_TRUE(m_callback->errorCodes().empty());
}

// After a connection error sends are refused at once; after a clean close
// they are accepted and fail on the input/output thread with -401.
TEST_F(SingleSessionTest, SendAfterConnectionEnd) {
    const unsigned char byte = 1;
    openFake(false);
    connect();
    runOnIo([&] { m_session->fake->internalDealWithError(-10010, "BSX EOF"); });
    drain();
    EXPECT_EQ(std::vector<int>{-10010}, m_callback->errorCodes());
    EXPECT_EQ(-12044, m_session->send(&byte, 1));
    EXPECT_EQ(-12040, deliver("late"));  // dropped once the error is reported
    EXPECT_EQ("", received());

    m_callback = std::make_shared<RecordingCallback>();
    openFake(false);
    connect();
    runOnIo([&] { m_session->fake->close(); });
    drain();
    EXPECT_EQ(0, m_session->send(&byte, 1));
    drain();
    EXPECT_EQ(std::vector<int>{-401}, m_callback->errorCodes());
}

// A loopback listener that accepts one connection and echoes it.
class EchoServer {
public:
    EchoServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len);
        m_port = ntohs(sin.sin_port);
        m_thread = std::thread([this] {
            int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(c, buf, sizeof(buf), 0);
                if (n <= 0) break;
                if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(c);
        });
    }
    ~EchoServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(SingleSessionTest, TcpFacadeCarriesBytesThroughARealConnection) {
    EchoServer server;
    MultiChannelSessionApi* api = createMultiChannelSessionApi(kSessionKindTcp);
    ASSERT_NE(nullptr, api);
    api->setCallback(m_callback);
    SocketAddr address("127.0.0.1", server.port());
    ASSERT_EQ(0, api->open(&address, 5000));
    ASSERT_TRUE(waitFor([&] { return m_callback->openCount() == 1; }));
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(0,
              api->send(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())));
    ASSERT_TRUE(waitFor([&] { return m_callback->bytes().size() == text.size(); }));
    EXPECT_EQ(text, received());
    int64_t bytesSent = 0;
    EXPECT_EQ(0, api->getInfo(SingleSession::kInfoBytesSent, &bytesSent, 8));
    EXPECT_EQ(static_cast<int64_t>(text.size()), bytesSent);
    api->close();
    releaseMultiChannelSessionApi(api);
    drain();
    EXPECT_TRUE(m_callback->errorCodes().empty());
    EXPECT_EQ(nullptr, createMultiChannelSessionApi(0));
    releaseMultiChannelSessionApi(nullptr);
}

// A UDP port that refuses datagrams: held on 127.0.0.1, so no socket of this
// machine can take its number for the any address (our own client would
// otherwise connect to itself now and then), and reached as 127.0.0.2, where
// nothing receives them.
class RefusingUdpPort {
public:
    RefusingUdpPort() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
            m_port = ntohs(sin.sin_port);
    }
    ~RefusingUdpPort() { ::close(m_fd); }
    RefusingUdpPort(const RefusingUdpPort&) = delete;
    RefusingUdpPort& operator=(const RefusingUdpPort&) = delete;
    // 0 when no port could be held.
    int port() const { return m_port; }
    static constexpr const char* kHost = "127.0.0.2";

private:
    int m_fd = -1;
    int m_port = 0;
};

// Real BSX connections whose port refuses them: each open ends with the
// refused socket's error, and the connection, cleared from the map on the
// input/output thread while open's caller may still hold it, is destroyed
// there (a ThreadSanitizer run of this test shows any destruction racing its
// timer).
TEST_F(SingleSessionTest, BsxFacadeTowardsARefusingPortEndsEveryOpenWithItsError) {
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        auto callback = std::make_shared<RecordingCallback>();
        MultiChannelSessionApi* api = createMultiChannelSessionApi(kSessionKindBsx);
        ASSERT_NE(nullptr, api);
        api->setCallback(callback);
        RefusingUdpPort refusing;
        ASSERT_NE(0, refusing.port());
        SocketAddr address(RefusingUdpPort::kHost, refusing.port());
        ASSERT_EQ(0, api->open(&address, 5000));
        ASSERT_TRUE(waitFor([&] { return !callback->errorCodes().empty(); }));
        EXPECT_EQ(std::vector<int>{-12007}, callback->errorCodes());
        EXPECT_EQ(0, callback->openCount());
        api->close();
        releaseMultiChannelSessionApi(api);
    }
    drain();
}

// A BSX session over loopback towards the passive BSX peer, opened without
// the relay-proxy handshake; released on the test's thread.
class BsxSessionOverLoopback {
public:
    explicit BsxSessionOverLoopback(int recvTimeoutMs = 0)
        : m_api(createMultiChannelSessionApi(kSessionKindBsx), &releaseMultiChannelSessionApi) {
        m_api->setCallback(callback);
        if (recvTimeoutMs > 0) m_api->setRecvTimeout(recvTimeoutMs);
    }
    ~BsxSessionOverLoopback() { m_api->close(); }
    bool open() {
        if (peer.port() == 0) return false;
        SocketAddr address("127.0.0.1", peer.port());
        return m_api->open(&address, kOpenTimeoutMs) == 0 &&
               waitFor([&] { return callback->openCount() == 1; });
    }
    // Sends 64 KiB frames (each one numbered) until the session refuses one;
    // every byte it took is added to taken. Returns the refusal.
    int sendUntilRefused(std::vector<uint8_t>* taken) {
        for (;;) {
            std::vector<uint8_t> frame(64 * 1024, static_cast<uint8_t>(m_frames * 7 + 1));
            std::memcpy(frame.data(), &m_frames, sizeof(m_frames));
            const int r = m_api->send(frame.data(), static_cast<int>(frame.size()));
            if (r != 0) return r;
            taken->insert(taken->end(), frame.begin(), frame.end());
            ++m_frames;
        }
    }
    MultiChannelSessionApi& api() { return *m_api; }

    bsxpeer::BsxUdpPeer peer;
    std::shared_ptr<RecordingCallback> callback = std::make_shared<RecordingCallback>();

private:
    std::unique_ptr<MultiChannelSessionApi, void (*)(MultiChannelSessionApi*)> m_api;
    uint32_t m_frames = 0;
};

// The peer stops answering for a while, so the engine's send memory fills:
// the frames that do not fit wait in order, a caller faster than the link is
// told by send's -12028 (nothing of that frame taken), and the session goes
// on. Once the peer answers again every frame taken arrives, in order.
TEST_F(SingleSessionTest, BsxSessionOutlivesAFullSendMemory) {
    BsxSessionOverLoopback session;
    ASSERT_TRUE(session.open());
    session.peer.setSilent(true);
    std::vector<uint8_t> taken;
    EXPECT_EQ(-12028, session.sendUntilRefused(&taken));
    // Far more than the engine's 512000 bytes were taken, and nothing ended.
    EXPECT_GT(taken.size(), 4u * 512000);
    drain();
    EXPECT_TRUE(session.callback->errorCodes().empty());

    session.peer.setSilent(false);
    ASSERT_TRUE(waitFor(
        [&] {
            return session.peer.receivedSize() >= taken.size() || !session.callback->errorCodes().empty();
        },
        60000))
        << session.peer.receivedSize() << " of " << taken.size() << " bytes arrived";
    EXPECT_TRUE(session.peer.received() == taken) << "the bytes differ from what the session took";
    const unsigned char more[3] = {1, 2, 3};
    EXPECT_EQ(0, session.api().send(more, 3));
    ASSERT_TRUE(waitFor([&] { return session.peer.receivedSize() == taken.size() + 3; }));
    EXPECT_TRUE(session.callback->errorCodes().empty());
}

// A peer gone for good still ends the session on its receive time-out while
// frames wait for it.
TEST_F(SingleSessionTest, BsxSessionWithFramesWaitingStillEndsOnTheReceiveTimeout) {
    BsxSessionOverLoopback session(2000);
    ASSERT_TRUE(session.open());
    session.peer.setSilent(true);
    std::vector<uint8_t> taken;
    EXPECT_EQ(-12028, session.sendUntilRefused(&taken));
    ASSERT_TRUE(waitFor([&] { return !session.callback->errorCodes().empty(); }, 30000));
    // No keep-alive sample ever came: blamed on the network.
    EXPECT_EQ(std::vector<int>{-12042}, session.callback->errorCodes());
    const unsigned char more = 1;
    EXPECT_EQ(-12044, session.api().send(&more, 1));
}

}  // namespace
}  // namespace brisel
