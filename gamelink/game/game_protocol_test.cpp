// The game-server transport: the transport choice, the direct connection's
// reply, and GameProtocol over real NetRelay clients against the fake relay
// proxy (TCP and UDP), the stream proxy (multi-channel) and the fake game
// server, all on loopback.

#include "gamelink/game/game_protocol.h"

#include "gamelink/game/direct_connect.h"
#include "gamelink/base/gamelink_errors.h"
#include "gamelink/game/proto_choice.h"
#include "gamelink/gamebase/game_test_support.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/http/http_peer.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/peers/relay_proxy/fake_stream_proxy.h"
#include "tests/peers/relay_proxy/proxy_request.h"
#include "tests/support/blocking_io.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using game_server::FakeGameServer;
using relay_proxy::FakeRelayProxy;
using relay_proxy::FakeStreamProxy;
using testing::ScopedSettings;
using testing::ServiceRecorder;
using testing::waitUntil;

// An upper limit in ms. The waits return as soon as their condition holds, so only a failing test
// takes this long.
constexpr int kWaitMs = 20000;
const char* const kCgsAddress = "10.0.0.7";  // only named inside proxy requests, never contacted
const char* const kOption = "gid=42&token=abc";

// ---- the transport choice ------------------------------------------------------

TEST(ChooseProto, DrawsFollowTheOfferedTransportsAndTheRates) {
    // "none" means nothing beyond TCP, which all four offer.
    const NetRelay::ProxyAbility none{true, false, false}, udp{true, true, false}, multi{true, false, true},
        both{true, true, true};
    // The wanted numbers are the transport types: 1 TCP, 2 UDP, 3 multi-channel with TCP, 4
    // multi-channel without. The rates stand in the order UDP, multi-channel, multi-channel with
    // TCP, and the last of these is drawn before the second. So {0, 3, 7} with hit 3 misses on 7,
    // hits on 3 and gives 4.
    const struct {
        const char* name;
        NetRelay::ProxyAbility ability;
        bool haveConfig;
        GameCloudConfig config;
        unsigned hit;  // the draw of this rate returns 0, every other 1
        int want;
    } cases[] = {
        {"no configuration", both, false, {1, 1, 1, false}, 1, 1},
        {"tcp only", none, true, {1, 1, 1, false}, 1, 1},
        {"udp rate 1", udp, true, {1, 0, 0, false}, 1, 2},
        {"udp rate 0 even with multi", both, true, {0, 1, 1, false}, 1, 1},
        {"udp offered: multi not considered", both, true, {5, 1, 1, false}, 1, 1},
        {"udp rate 5 hits", udp, true, {5, 0, 0, false}, 5, 2},
        {"udp rate 5 misses", udp, true, {5, 0, 0, false}, 0, 1},
        {"both multi rates 1", multi, true, {0, 1, 1, false}, 1, 3},
        {"multi with tcp rate 0, multi 1", multi, true, {0, 1, 0, false}, 1, 4},
        {"multi with tcp misses, multi hits", multi, true, {0, 3, 7, false}, 3, 4},
        {"both multi draws miss", multi, true, {0, 3, 7, false}, 0, 1},
        {"multi offered, rates 0", multi, true, {0, 0, 0, false}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned hit = c.hit;
        // Replaces the random draw, where 0 is a hit. A rate of 1 always hits, as 1 % 1 is 0; a
        // rate of 5 with hit 0 gives 1 and misses. chooseProto has to skip a rate of 0 before
        // drawing, as the modulo would divide by zero.
        const int got = chooseProto(c.ability, c.haveConfig ? &c.config : nullptr,
                                    [hit](unsigned rate) { return rate == hit ? 0u : 1u % rate; });
        EXPECT_EQ(c.want, got);
    }
    // A draw must lie from 0 to rate - 1. For rate 1 that leaves only 0, which is why a rate of 1
    // is a sure hit.
    for (unsigned rate : {1u, 2u, 97u}) EXPECT_LT(drawSeededByTime(rate), rate);
}

// ---- the direct connection's request and reply ---------------------------------

TEST(DirectConnect, ReplyGivesAPortOnlyWhenItIsAStringInRange) {
    const struct {
        const char* body;
        bool ok;
        int port;
    } cases[] = {
        {R"({"ErrorCode":0,"RemoteTCPPort":"8080"})", true, 8080},
        {R"({"ErrorCode":0,"RemoteTCPPort":"65535"})", true, 65535},
        {R"({"ErrorCode":0,"RemoteTCPPort":"1"})", true, 1},
        {R"({"ErrorCode":0,"RemoteTCPPort":8080})", false, 0},  // a number reads as 0
        {R"({"ErrorCode":0,"RemoteTCPPort":"0"})", false, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":"65536"})", false, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":"-1"})", false, 0},
        {R"({"ErrorCode":0,"RemoteTCPPort":"4294975488"})", false, 0},  // 2^32 + 8192 must not wrap
        {R"({"ErrorCode":0,"RemoteTCPPort":"99999999999999999999"})", false, 0},
        {R"({"ErrorCode":3,"RemoteTCPPort":"8080"})", false, 0},
        {R"({"RemoteTCPPort":"8080"})", false, 0},
        {R"({"ErrorCode":0})", false, 0},
        {R"([1,2])", false, 0},
        {R"(null)", false, 0},
        {R"({"ErrorCode":0,)", false, 0},
        {"", false, 0},
    };
    ServiceRecorder services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A value no reply can yield, so an accepted reply that failed to write the port would
        // show up. After a rejected reply the port isn't looked at.
        int port = -7;
        EXPECT_EQ(c.ok, parseRequestGameReply(c.body, static_cast<int>(std::strlen(c.body)), &port));
        if (c.ok) {
            EXPECT_EQ(c.port, port);
        }
    }
    // No body and no place for the port must give false without either pointer being used.
    EXPECT_FALSE(parseRequestGameReply(nullptr, 0, nullptr));
}

TEST(DirectConnect, UrlCarriesTheOptionUnchangedAndOnlyAnIpv4Host) {
    std::string url;
    ASSERT_TRUE(buildRequestGameUrl("10.1.2.3", 80, "a=1&b=x y", &url));
    // Port 80 is left out of the URL, while 8081 below is written. The space in "x y" stays as it
    // is, because the option is appended without escaping.
    EXPECT_EQ("http://10.1.2.3/requestGame?a=1&b=x y", url);
    ASSERT_TRUE(buildRequestGameUrl("127.0.0.1", 8081, "", &url));
    EXPECT_EQ("http://127.0.0.1:8081/requestGame?", url);
    // Each of these would change where the request goes or how the URL splits: an empty host, a
    // name with a path, a user part before "@", a port of its own, and an IPv6 address.
    for (const char* host : {"", "evil.example/x", "1.2.3.4@10.0.0.1", "1.2.3.4:99", "::1"}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(buildRequestGameUrl(host, 80, "a=1", &url));
    }
    for (int port : {0, -1, 65536}) EXPECT_FALSE(buildRequestGameUrl("127.0.0.1", port, "a=1", &url));
}

#if BRISEL_DCHECK_IS_ON
// The frame reader's cache is the delivery thread's alone: blocks of one
// connection arriving on two threads would interleave in it.
TEST(GameProtocolDeathTest, BlocksOfOneConnectionOnASecondThreadStopTheProcess) {
    // In this style googletest runs the test binary anew for the child process instead of only
    // forking, which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const unsigned char block[4] = {1, 2, 3, 4};
    // The first block binds the checker to the helper thread, and the second comes from another
    // one. The join keeps the two calls from overlapping, so what stops the process is the thread
    // check itself and not a chance collision.
    EXPECT_DEATH(
        {
            GameProtocol protocol;
            std::thread([&] { protocol.onRecv(block, sizeof block); }).join();
            protocol.onRecv(block, sizeof block);
        },
        "must run on the thread of m_deliveryThread");
}
#endif

// ---- GameProtocol over the transport --------------------------------------------

// Records what the protocol tells its listeners.
class Listener : public GameProtocolDataListener,
                 public GameProtocolControlListener,
                 public GameProtocolVideoListener {
public:
    void onOpen(int code, int subCode) override {
        add("open " + std::to_string(code) + " " + std::to_string(subCode));
    }
    // Only adds up the bytes and records no event: how the transport cuts the stream into blocks
    // varies between runs, and the event lists are compared by position.
    void onRecv(const unsigned char*, int length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received += length;
    }
    void onDebugRecv(const unsigned char*, int) override {}
    void onClose(int code, int subCode) override {
        add("close " + std::to_string(code) + " " + std::to_string(subCode));
    }
    // The message follows a space even when it is empty, so a plain success reads "auth 0 0 " with
    // a space at the end. The tests must spell it that way.
    void onAuth(int result, int value, const std::string& message) override {
        add("auth " + std::to_string(result) + " " + std::to_string(value) + " " + message);
    }
    void onControl(const uint8_t* payload) override {
        // The sub-type is the first two payload bytes, low byte first: 9, 0 gives "control 9".
        const uint16_t subType = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
        add("control " + std::to_string(subType));
    }
    void onVideo(const uint8_t*, int64_t) override { add("video"); }
    void setNetProto(int mode) override { add("netproto " + std::to_string(mode)); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Looks at everything recorded so far, so an event that came before the call counts too. To
    // wait for a repetition, pass the total: after a reconnect the second authorisation is count
    // 2. A timeout of 0 only checks whether the event is already there.
    bool waitFor(const std::string& event, int count = 1, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            int n = 0;
            for (const auto& e : m_events) n += e == event ? 1 : 0;
            return n >= count;
        });
    }
    int count(const std::string& event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& e : m_events) n += e == event ? 1 : 0;
        return n;
    }
    int64_t received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    // Callbacks come on transport threads while the test thread reads, hence the mutex. It is
    // released before the notify, so that the woken test doesn't have to wait for it.
    void add(std::string e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    int64_t m_received = 0;
};

// Sets the port through the process environment, so it holds for later tests as well until they
// set their own, and it must be called before open runs the probe.
void setAbilityPort(int port) { setenv("NETRELAY_ABILITY_PORT", std::to_string(port).c_str(), 1); }

void useCloudConfig(bool present, GameCloudConfig config = GameCloudConfig()) {
    // One for the test binary: every test sets what it needs.
    static testing::ScopedCloudConfig* scope = new testing::ScopedCloudConfig(false);
    scope->set(present, config);
}

// The authorisation text (payload) of a proxy request.
std::string authText(const relay_proxy::ProxyRequest& r) {
    return std::string(r.payload.begin(), r.payload.end());
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The size is compared first: with a tail longer than the text, the unsigned subtraction would
    // wrap round.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Puts a GameProtocol in front of a relay proxy that passes its connections on to a fake game
// server. The tests start the proxy themselves, after they have set its ability answer.
class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() {
        proxy.backend = server.backend();
        // This frame is what the tests see as "control 9". Its arrival shows that the whole path
        // works: connected, authorised, and frames being dispatched.
        server.setGreeting(game_server::bodyFrame(3, 9, Bytes(12, 1)));
    }
    ~ProtocolTest() override {
        // Closes the connection while the listener and the peers still exist. The cloud
        // configuration is shared by the whole binary, so it is put back to absent.
        protocol.shutdown();
        useCloudConfig(false);
    }

    void addListeners() {
        protocol.addDataListener(&listener);
        protocol.addControlListener(&listener);
        protocol.addVideoListener(&listener);
    }

    // Registers the listeners on each call. A test that opens a second time goes to protocol.open
    // directly, as otherwise each event would be recorded twice.
    bool open(int port, const std::string& option = kOption) {
        addListeners();
        return protocol.open("dev", "user", "session-key", "127.0.0.1", port, kCgsAddress, option, "game",
                             error);
    }

    // The authorisation requests the relay proxy read (code 1).
    std::vector<relay_proxy::ProxyRequest> authRequests() {
        std::vector<relay_proxy::ProxyRequest> out;
        for (auto& r : proxy.requests())
            if (r.code == 1) out.push_back(r);
        return out;
    }

    ScopedSettings settings;
    ServiceRecorder services;
    FakeGameServer server;
    FakeRelayProxy proxy;
    Listener listener;
    cg::client::error::ErrorHelper error;
    // Declared last and so destroyed first, before the listener it calls and the servers it talks
    // to.
    GameProtocol protocol;
};

struct TransportCase {
    const char* name;
    // What the proxy answers to the probe. In the cases below 0x1 leads to TCP alone, 0x3 adds UDP
    // and 0x5 adds multi-channel.
    uint16_t abilityMask;
    GameCloudConfig config;
    int protoType;
    bool stream;  // served by the stream proxy
    // The text that must follow the option in the authorisation payload.
    const char* select;
};

class ProtocolOverEachTransport : public ProtocolTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(ProtocolOverEachTransport, AuthorisesAndCarriesFramesBothWays) {
    const TransportCase& c = GetParam();
    proxy.ability.mask = c.abilityMask;
    FakeStreamProxy stream;
    if (c.stream) server.attach(stream);
    ASSERT_TRUE(proxy.start());
    if (c.stream) {
        ASSERT_TRUE(stream.start());
    }
    // Counted when the peers are running but the protocol hasn't opened, so threads above this
    // number after shutdown would be left over from the transport.
    const int baseline = test_support::threadCount();
    setAbilityPort(proxy.port());
    useCloudConfig(true, c.config);

    ASSERT_TRUE(open(c.stream ? stream.port() : proxy.port())) << error.code << " " << error.msg;
    EXPECT_EQ(c.protoType, protocol.protoType());
    EXPECT_EQ(GameProtocol::kProxyModeAnswered, protocol.proxyMode());
    ASSERT_TRUE(listener.waitFor("auth 0 0 "));
    ASSERT_TRUE(listener.waitFor("control 9")) << "the server's greeting";
    const auto events = listener.events();
    // The greeting is the fourth event at the earliest. The first three have a fixed order: the
    // proxy mode is told inside open before the connect, and authorisation only after the
    // connection is open.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ("netproto 3", events[0]);
    EXPECT_EQ("open 0 0", events[1]);
    EXPECT_EQ("auth 0 0 ", events[2]);
    EXPECT_TRUE(protocol.authorised());

    if (c.stream) {
        // The multi-channel client sends its own request on its channels, so it is read from the
        // stream proxy. For TCP and UDP it is the one GameProtocol::authorize built, and the relay
        // proxy holds it.
        const auto channels = stream.channels();
        ASSERT_FALSE(channels.empty());
        ASSERT_TRUE(channels[0].requestOk);
        EXPECT_EQ(std::string(kOption) + c.select, authText(channels[0].request));
        EXPECT_EQ("session-key", channels[0].request.text);
    } else {
        const auto auths = authRequests();
        ASSERT_EQ(1u, auths.size());
        EXPECT_EQ(std::string(kOption) + c.select, authText(auths[0]));
        EXPECT_EQ("session-key", auths[0].text);
        EXPECT_EQ(kCgsAddress, auths[0].address);
        EXPECT_EQ(GameProtocol::kProxyModeAnswered, auths[0].mode);
        EXPECT_TRUE(auths[0].checksumOk);
        // Type 2 is the only one of the relay proxy's cases that may show up in this count; for
        // TCP it has to stay 0.
        EXPECT_EQ(c.protoType == 2 ? 1 : 0, proxy.bsxConnectionCount());
    }

    // A client frame reaches the game server whole; more server frames follow.
    const Bytes frame = game_server::bodyFrame(3, 4, {});
    ASSERT_TRUE(protocol.send(frame.data(), static_cast<int>(frame.size())));
    ASSERT_TRUE(server.waitForFrames(1, kWaitMs));
    EXPECT_EQ(3u, server.frames()[0].type);
    EXPECT_FALSE(server.malformed());
    // At 100000 bytes the body is larger than one UDP datagram can be, so on that transport it
    // arrives only if the pieces are put together again.
    server.send(game_server::videoFrame(0, Bytes(100000, 7)));
    ASSERT_TRUE(listener.waitFor("video"));

    protocol.shutdown();
    EXPECT_TRUE(listener.waitFor("close 0 0", 1, 0)) << "onClose is delivered before closeNet returns";
    EXPECT_FALSE(protocol.send(frame.data(), static_cast<int>(frame.size())));
    // Exactly one line: the send after shutdown logs it, and no earlier send may have run without
    // a client.
    EXPECT_EQ(1, services.countLines("_net_client is nullptr", kLogInfo));
    EXPECT_TRUE(waitUntil([&] { return test_support::threadCount() <= baseline; }, kWaitMs))
        << "threads left: " << test_support::threadCount() - baseline;
}

// Rates of 0 and 1 make the draw certain. The Tcp case has every rate at 1 and still ends at TCP,
// because the proxy offers nothing else. With 0x5, {0, 1, 1} hits multi-channel with TCP first,
// and {0, 1, 0} skips it and takes type 4. The multi suffix comes from the client, as authorize
// writes only tcp or udp.
INSTANTIATE_TEST_SUITE_P(
    Transports, ProtocolOverEachTransport,
    ::testing::Values(TransportCase{"Tcp", 0x1, {1, 1, 1, false}, 1, false, "&ProtoSelect=tcp"},
                      TransportCase{"Udp", 0x3, {1, 0, 0, false}, 2, false, "&ProtoSelect=udp"},
                      TransportCase{"MultiTcp", 0x5, {0, 1, 1, false}, 3, true, "&ProtoSelect=multi"},
                      TransportCase{"MultiNoTcp", 0x5, {0, 1, 0, false}, 4, true, "&ProtoSelect=multi"}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, UnansweredProbeFallsBackToTcpWithProxyModeOne) {
    proxy.ability.kind = relay_proxy::AbilityAnswer::Kind::kRefuse;
    ASSERT_TRUE(proxy.start());
    test_support::RefusingPort refusing;
    setAbilityPort(refusing.port());
    // Rates of 1 make no difference here: after a failed probe open doesn't draw but sets TCP
    // itself.
    useCloudConfig(true, {1, 1, 1, false});
    ASSERT_TRUE(open(proxy.port()));
    EXPECT_EQ(1, protocol.protoType());
    EXPECT_EQ(GameProtocol::kProxyModeUnanswered, protocol.proxyMode());
    ASSERT_TRUE(listener.waitFor("auth 0 0 "));
    EXPECT_EQ("netproto 1", listener.events()[0]);
    const auto auths = authRequests();
    ASSERT_EQ(1u, auths.size());
    EXPECT_TRUE(endsWith(authText(auths[0]), "&ProtoSelect=tcp"));
    EXPECT_EQ(GameProtocol::kProxyModeUnanswered, auths[0].mode);
    EXPECT_EQ(1, services.countLines("query proxy ability failed", kLogWarning));
}

// "Reconnect=1" always makes a TCP client; what follows its open still goes
// by the transport drawn.
TEST_F(ProtocolTest, ReconnectOptionOpensTcpAndAuthorisesByTheDrawnTransport) {
    proxy.ability.mask = 0x3;
    ASSERT_TRUE(proxy.start());
    setAbilityPort(proxy.port());
    useCloudConfig(true, {1, 0, 0, false});
    ASSERT_TRUE(open(proxy.port(), "gid=1&Reconnect=1"));
    ASSERT_TRUE(listener.waitFor("auth 0 0 "));
    // The draw stays at UDP although the client is TCP, which the count of 0 below confirms.
    // authorize goes by the drawn type, hence ProtoSelect=udp in the text sent over TCP.
    EXPECT_EQ(2, protocol.protoType());
    EXPECT_EQ(0, proxy.bsxConnectionCount());
    const auto auths = authRequests();
    ASSERT_EQ(1u, auths.size());
    EXPECT_EQ("gid=1&Reconnect=1&ProtoSelect=udp", authText(auths[0]));
    EXPECT_EQ(1, services.countLines("net reconnect client use tcp"));
}

// The reconnection of a multi-channel session runs a plain TCP client,
// which, unlike the multi-channel client, does not authorise by itself: it
// sends the proxy's request, or no proxy could tell whose session it is and
// the video would never come back. Its log names the TCP client only.
class ReconnectOnAMultiChannelDraw : public ProtocolTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReconnectOnAMultiChannelDraw, AuthorisesItsTcpClient) {
    const int protoType = GetParam();
    proxy.ability.mask = 0x5;
    ASSERT_TRUE(proxy.start());
    setAbilityPort(proxy.port());
    // The third rate decides between the two: 1 draws type 3 and 0 leaves the certain hit to the
    // second rate, type 4.
    useCloudConfig(true, {0, 1, protoType == 3 ? 1u : 0u, false});
    ASSERT_TRUE(open(proxy.port(), "gid=1&Reconnect=1"));
    ASSERT_TRUE(listener.waitFor("auth 0 0 "));
    EXPECT_EQ(protoType, protocol.protoType());
    const auto auths = authRequests();
    ASSERT_EQ(1u, auths.size());
    EXPECT_EQ("gid=1&Reconnect=1&ProtoSelect=udp", authText(auths[0]));
    EXPECT_EQ(1, services.countLines("net reconnect client use tcp"));
    EXPECT_EQ(0, services.countLines("net client use proto"));
}

INSTANTIATE_TEST_SUITE_P(MultiChannel, ReconnectOnAMultiChannelDraw, ::testing::Values(3, 4));

TEST_F(ProtocolTest, SecondOpenLeavesTheClientAlone) {
    ASSERT_TRUE(proxy.start());
    setAbilityPort(proxy.port());
    ASSERT_TRUE(open(proxy.port()));
    ASSERT_TRUE(listener.waitFor("auth 0 0 "));
    // Taken once the first session is authorised, so its own connections are already counted and
    // any increase would come from the second open.
    const int connections = proxy.connectionCount();
    // Other names and a port nobody was told of: had open used them, the connection count would
    // have changed or the call failed. It returns true because a client exists.
    EXPECT_TRUE(protocol.open("x", "y", "z", "127.0.0.1", 1, kCgsAddress, "", "g", error));
    EXPECT_EQ(connections, proxy.connectionCount());
    EXPECT_EQ(1, listener.count("open 0 0"));
}

TEST_F(ProtocolTest, ReconnOpensANewConnectionThatAuthorisesAgain) {
    ASSERT_TRUE(proxy.start());
    setAbilityPort(proxy.port());
    ASSERT_TRUE(open(proxy.port()));
    ASSERT_TRUE(listener.waitFor("control 9"));
    ASSERT_TRUE(protocol.reconn(error));
    EXPECT_EQ(1, services.countLines("reconnect begin", kLogInfo));
    // Waits for a total of two, since the first connection's events are still in the list.
    // Counting just one would succeed without the new connection.
    ASSERT_TRUE(listener.waitFor("auth 0 0 ", 2));
    ASSERT_TRUE(listener.waitFor("control 9", 2));
    // One close, from the old client; the new one is still open.
    EXPECT_EQ(1, listener.count("close 0 0"));
    EXPECT_EQ(2, server.connectionCount());
    EXPECT_EQ(2u, authRequests().size());
}

TEST_F(ProtocolTest, ConnectFailureIsToldAsAFailedOpenNotAClose) {
    test_support::RefusingPort refusing;
    setAbilityPort(refusing.port());
    ASSERT_TRUE(open(refusing.port())) << "the connect runs in the background";
    // The probe and the connect both meet a refusing port, yet open returned true, because the
    // failure is known only later. It comes in as a close before any open, and onClose turns it
    // into this event; 111 is Linux's code for a refused connection.
    ASSERT_TRUE(listener.waitFor("open -2003 111"));
    EXPECT_EQ(0, listener.count("close -2003 111"));
    EXPECT_EQ(1, services.countLines("connect to proxy failed", kLogError));
}

TEST_F(ProtocolTest, FailedOpenLeavesNoClientAndNoListeners) {
    test_support::RefusingPort refusing;
    setAbilityPort(refusing.port());
    addListeners();
    // Port 0 is rejected inside client->open, so unlike the refused connect above the failure
    // shows at once, in the return value and the error record.
    EXPECT_FALSE(protocol.open("d", "u", "k", "127.0.0.1", 0, kCgsAddress, kOption, "g", error));
    EXPECT_EQ(kProcessNetOpenFailed, error.code);
    EXPECT_EQ(NetRelay::kErrBadArgument, error.subCode);
    EXPECT_EQ(kProcessModule, error.module);
    EXPECT_EQ(1, services.countLines("net client open failed with -2008", kLogError));
    // Lists were emptied: a second open with a good port tells nobody.
    const auto before = listener.events();
    // Only the proxy mode was told, before the connect was tried. A client whose open is rejected
    // brings no open or close event.
    EXPECT_EQ((std::vector<std::string>{"netproto 1"}), before);
    ASSERT_TRUE(proxy.start());
    EXPECT_TRUE(protocol.open("d", "u", "k", "127.0.0.1", proxy.port(), kCgsAddress, kOption, "g", error));
    // onOpen tells the listeners before it sends the request. Once the proxy has read one, an
    // "open 0 0" would be in the list if anyone were still registered, so the comparison below
    // isn't made too early.
    ASSERT_TRUE(proxy.waitForRequests(1, kWaitMs));
    EXPECT_EQ(before, listener.events());
}

// A proxy of our own that answers the authorisation with the given bytes
// and, in the same write, a valid frame; then waits for the client to close.
class ScriptedProxy {
public:
    explicit ScriptedProxy(Bytes answer) : m_answer(std::move(answer)) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Listens before the thread starts, so port() is valid after construction and a client
        // that connects early waits in the queue.
        m_port = test_support::listenOnLoopback(m_fd, 0);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedProxy() {
        // Joined before the listening socket is closed, because the thread still polls it.
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // Waits for the connection to end; whether the client closed it.
    bool clientClosed() {
        // The join makes m_closed readable without a lock, as the thread that wrote it has ended.
        if (m_thread.joinable()) m_thread.join();
        return m_closed;
    }

private:
    void run() {
        pollfd p{m_fd, POLLIN, 0};
        // The limit keeps a client that never connects from blocking the join for good; m_closed
        // then stays false.
        if (::poll(&p, 1, kWaitMs) <= 0) return;
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        Bytes got(1024);
        size_t have = 0, used = 0;
        relay_proxy::ProxyRequest request;
        // The request may come in several pieces, so the bytes pile up in one buffer and are
        // parsed again from the start after each read.
        while (relay_proxy::readProxyRequest(got.data(), have, request, &used) !=
               relay_proxy::RequestParse::kComplete) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, kWaitMs) <= 0) break;
            const ssize_t n = ::recv(c, got.data() + have, got.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<size_t>(n);
        }
        Bytes answer = m_answer;
        const Bytes frame = game_server::bodyFrame(3, 9, Bytes(4, 1));
        answer.insert(answer.end(), frame.begin(), frame.end());
        // One write for answer and frame, so that the frame can sit in the client's cache behind
        // the refusal. That is the case where reading on would dispatch it as "control 9".
        test_support::writeAll(c, answer.data(), answer.size());
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, kWaitMs) <= 0) break;
            uint8_t b[256];
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            // The end of the stream or a reset counts as closed. Running into the time limit
            // doesn't, and clientClosed then returns false.
            if (n <= 0) {
                m_closed = true;
                break;
            }
        }
        ::close(c);
    }

    Bytes m_answer;
    int m_fd = -1;
    int m_port = 0;
    bool m_closed = false;
    std::thread m_thread;
};

TEST_F(ProtocolTest, RefusedOrUnreadableAuthorisationClosesTheTransportAndReadsNothingMore) {
    const struct {
        const char* name;
        Bytes answer;
        const char* auth;
        const char* log;
    } cases[] = {
        {"refused 403", {0xFC, 0xCF, 2, 0, 0x01, 0x93, 0, 7}, "auth 403 0 ", "auth failed:403"},
        {"refused 20001", {0xFC, 0xCF, 2, 0, 0x4E, 0x21, 0, 0}, "auth 20001 0 ", "auth failed:20001"},
        {"not a reply",
         {0x13, 0x11, 0x90, 0x19, 1, 0, 0, 0},
         "auth -2 0 parse auth response failed",
         "parse auth response failed"},
    };
    test_support::RefusingPort refusing;
    // With no answer to the probe the protocol takes TCP, the transport ScriptedProxy speaks, and
    // reads the reply through parseProxy.
    setAbilityPort(refusing.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy hostile(c.answer);
        Listener seen;
        GameProtocol p;
        p.addDataListener(&seen);
        p.addControlListener(&seen);
        ASSERT_TRUE(p.open("d", "u", "k", "127.0.0.1", hostile.port(), kCgsAddress, kOption, "g", error));
        ASSERT_TRUE(seen.waitFor(c.auth));
        // This event comes from the closer thread's close. Waiting for it first means that the
        // checks below look at a connection that has ended, and no late frame can slip past the
        // count.
        ASSERT_TRUE(seen.waitFor("close 0 0")) << "the transport is closed after the refusal";
        EXPECT_TRUE(hostile.clientClosed());
        EXPECT_EQ(0, seen.count("control 9")) << "a frame after the refusal was read";
        EXPECT_FALSE(p.authorised());
        // The recorder lives through all the cases, so the count is only given a lower bound.
        EXPECT_GE(services.countLines(c.log), 1);
        // The owner may reconnect; shutdown joins the closer.
        p.shutdown();
    }
}

// ---- the direct connection -----------------------------------------------------

class DirectConnectTest : public ProtocolTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(http.start());
        ASSERT_TRUE(server.listenDirect());
        // Built after http.start, because the port written into the settings is known only then.
        directSettings = std::make_unique<ScopedSettings>(
            "[game]\nconnect_cgs_directly = true\ncgs_http_port = " + std::to_string(http.port()) + "\n");
        // The loopback request must not take a proxy from the environment.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }

    bool openDirect() {
        addListeners();
        // The proxy address is empty and its port 0, since the direct path doesn't use them: both
        // the HTTP request and the TCP connection go to the game server's address.
        return protocol.open("dev", "user", "key", "", 0, "127.0.0.1", kOption, "game", error);
    }

    http_peer::HttpPeer http;
    std::unique_ptr<ScopedSettings> directSettings;
};

TEST_F(DirectConnectTest, PortAsStringConnectsAndAuthorisesAfterTheConnect) {
    http.script("/requestGame",
                {200, R"({"ErrorCode":0,"RemoteTCPPort":")" + std::to_string(server.directPort()) + R"("})"});
    test_support::RefusingPort refusing;
    setAbilityPort(refusing.port());
    ASSERT_TRUE(openDirect()) << error.msg;
    ASSERT_TRUE(listener.waitFor("control 9"));
    const auto events = listener.events();
    ASSERT_GE(events.size(), 3u);
    // Event 0 is the proxy mode from the failed probe. The authorisation must follow the open here
    // as well, although the session counts as authorised before the connect.
    EXPECT_EQ("open 0 0", events[1]);
    EXPECT_EQ("auth 0 0 ", events[2]);
    const auto requests = http.requests("/requestGame");
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ(kOption, requests[0].query);
}

TEST_F(DirectConnectTest, FailuresEndTheOpenWithDirectConnectFailed) {
    // The first case names a port the server really listens on, so it fails because of the JSON
    // number and not because nobody answers there. In the last one the reply would be acceptable,
    // but it is never asked for.
    const struct {
        const char* name;
        std::string reply;
        uint16_t abilityMask;  // proxy's answer to the probe (0: no proxy)
        size_t requests;
    } cases[] = {
        {"port as number", R"({"ErrorCode":0,"RemoteTCPPort":)" + std::to_string(server.directPort()) + "}",
         0, 1},
        {"port out of range", R"({"ErrorCode":0,"RemoteTCPPort":"70000"})", 0, 1},
        {"error code", R"({"ErrorCode":12,"RemoteTCPPort":"80"})", 0, 1},
        {"multi-channel without tcp", R"({"ErrorCode":0,"RemoteTCPPort":"80"})", 0x5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http.clearRequests();
        http.script("/requestGame", {200, c.reply});
        FakeRelayProxy abilityProxy;
        abilityProxy.ability.mask = c.abilityMask;
        ASSERT_TRUE(abilityProxy.start());
        setAbilityPort(abilityProxy.port());
        // Only the multi-channel case has a configuration. Its rates {0, 1, 0} draw type 4, which
        // netOpen turns down before the HTTP request, hence 0 requests expected.
        useCloudConfig(c.abilityMask != 0, {0, 1, 0, false});
        GameProtocol p;
        Listener seen;
        p.addDataListener(&seen);
        cg::client::error::ErrorHelper record;
        // The probe asks the proxy at the (empty) address only when one is given.
        EXPECT_FALSE(
            p.open("d", "u", "k", c.abilityMask ? "127.0.0.1" : "", 0, "127.0.0.1", kOption, "g", record));
        EXPECT_EQ(kProcessDirectConnectFailed, record.code);
        EXPECT_EQ("connect cgs directly failed", record.msg);
        EXPECT_EQ(c.requests, http.requests("/requestGame").size());
        // The proxy mode goes to video listeners only, and this one is registered for data. With
        // no client opened there is neither an open nor a close to tell.
        EXPECT_TRUE(seen.events().empty());
    }
    // Checked over all the cases together: none of them, not even the one naming the real port,
    // may have connected to the game server.
    EXPECT_EQ(0, server.connectionCount());
}

}  // namespace
}  // namespace cg::client::game
