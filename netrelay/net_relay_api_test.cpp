/*
 * Runs the entry points against loopback peers: a fake proxy with scripted answers, a port that
 * refuses and a listener that never answers. Each probe test starts its peer, points the probe at
 * it through the environment variable, and compares the number of open descriptors before and
 * after, so an exit that leaks the socket shows up. The environment, the log route and the runtime
 * belong to the whole process, so tests sharing a process must run one after another, and the
 * tests that start the runtime or reroute the log undo that at their end.
 */
#include "netrelay/net_relay_api.h"
#include "netrelay/proxy_proto_helper.h"

#include "brisel-sdk/log/log.h"
#include "tests/peers/relay_proxy/fake_relay_proxy.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using relay_proxy::AbilityAnswer;
using relay_proxy::FakeRelayProxy;
using test_support::RefusingPort;
using test_support::UnansweringListener;

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The value outlives the test that set it, so a test sets its own port before it queries;
// otherwise the probe would go to a peer that is already gone.
void useAbilityPort(int port) { setenv("NETRELAY_ABILITY_PORT", std::to_string(port).c_str(), 1); }

TEST(NetRelayApi, FactoriesMakeOnlyThePlainTcpClientForNow) {
    struct Case {
        int type;
        bool made;
    } cases[] = {{1, true}, {2, false}, {3, false}, {4, false}, {0, false}, {5, false}};
    // Where no client is made, the null goes on to release, which has to accept it.
    for (const Case& c : cases) {
        NetRelay::NetRelayClient* client =
            NetRelay::NetRelayApi::createNetClient(static_cast<NetRelay::NetRelayProtoType>(c.type));
        EXPECT_EQ(client != nullptr, c.made) << c.type;
        if (client != nullptr) {
            EXPECT_EQ(client->getProtoType(), NetRelay::kNetRelayProtoTcp);
        }
        NetRelay::NetRelayApi::release(client);
    }
    NetRelay::NetRelayApi::release(nullptr);
    NetRelay::NetRelayClient* multi =
        NetRelay::NetRelayApi::createMultiClient(false, "s", "r", "1.2.3.4", "a", 3, false);
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->getProtoType(), NetRelay::kNetRelayProtoMultiTcp);
    NetRelay::NetRelayApi::release(multi);
    // Stops the runtime that createMultiClient started, after the client using it has been
    // released.
    NetRelay::NetRelayApi::cleanup();
}

TEST(NetRelayApi, QueryReportsTheFlagsOfEachMask) {
    // Bit 0x1 means tcp, 0x2 means udp, and either 0x4 or 0x8 is enough for multi. The 0xFF00 row
    // shows that the high byte sets no flag.
    struct Case {
        uint16_t mask;
        bool tcp, udp, multi;
    } cases[] = {
        {0x0000, false, false, false}, {0x0001, true, false, false}, {0x0002, false, true, false},
        {0x0003, true, true, false},   {0x0004, false, false, true}, {0x0008, false, false, true},
        {0x000C, false, false, true},  {0x000F, true, true, true},   {0xFF00, false, false, false},
    };
    for (const Case& c : cases) {
        FakeRelayProxy proxy;
        proxy.ability.mask = c.mask;
        ASSERT_TRUE(proxy.start());
        useAbilityPort(proxy.port());
        // Counted once the proxy is running, so the proxy's own listening socket is part of the
        // baseline.
        const int fds = test_support::openDescriptorCount();
        // All flags start true, so a flag expected false proves that the query really wrote it.
        NetRelay::ProxyAbility ability{true, true, true};
        int socketError = 12345;
        EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility("127.0.0.1", ability, socketError), 0) << c.mask;
        EXPECT_EQ(ability.tcp, c.tcp) << c.mask;
        EXPECT_EQ(ability.udp, c.udp) << c.mask;
        EXPECT_EQ(ability.multi, c.multi) << c.mask;
        EXPECT_EQ(socketError, 12345) << "written only for a failed read";
        // The proxy shares this process, so a descriptor it still held for the connection would
        // spoil the count below.
        ASSERT_TRUE(proxy.waitIdle(5000));
        EXPECT_EQ(test_support::openDescriptorCount(), fds) << c.mask;

        // What went over the wire is the ability request, checksum and all.
        ASSERT_TRUE(proxy.waitForRequests(1, 2000));
        auto reqs = proxy.requests();
        const std::vector<uint8_t> want = {0xFC, 0xCF, 0x01, 0x00, 0x30, 0x00, 0x00, 0x02, 0x00, 0x40,
                                           0xAC, 0xCF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0F};
        EXPECT_EQ(reqs[0].raw, want);
        EXPECT_TRUE(reqs[0].checksumOk);
    }
}

TEST(NetRelayApi, QueryFailuresGiveTheirCodeAndLeaveAbilityUntouched) {
    // Five bytes are less than a whole reply, so the probe keeps reading until the close and
    // reports kErrRecv with socket error 0; the parser is never reached.
    const std::vector<uint8_t> shortReply = {0xFC, 0xCF, 3, 0, 0};
    // The first ten bytes are a well-formed reply; only the two extra ones make it fail.
    const std::vector<uint8_t> longReply = {0xFC, 0xCF, 3, 0, 0, 0, 0, 0, 0, 0x0F, 0xEE, 0xEE};
    // This reply and the next have the right length and one wrong field each, so the length check
    // cannot be what refuses them.
    const std::vector<uint8_t> badMagic = {0xCF, 0xFC, 3, 0, 0, 0, 0, 0, 0, 0x0F};
    const std::vector<uint8_t> authType = {0xFC, 0xCF, 2, 0, 0, 0, 0, 0, 0, 0x0F};
    struct Case {
        const char* name;
        AbilityAnswer answer;
        int want;
        int wantSocketError;  // -1: not written
        // Lower bound on the duration. The silent proxy must hold the probe for its 2000 ms read
        // timeout; 1500 leaves room for timer inaccuracy.
        long long minMs;
    } cases[] = {
        {"refused", {AbilityAnswer::Kind::kRefuse, 0x0F, 1, {}}, -3, -1, 0},
        {"refused with a high result", {AbilityAnswer::Kind::kRefuse, 0x0F, 0x8000, {}}, -3, -1, 0},
        {"silent", {AbilityAnswer::Kind::kSilent, 0, 0, {}}, NetRelay::kErrRecv, EAGAIN, 1500},
        {"short then closed", {AbilityAnswer::Kind::kRaw, 0, 0, shortReply}, NetRelay::kErrRecv, 0, 0},
        {"oversized", {AbilityAnswer::Kind::kRaw, 0, 0, longReply}, ProxyProtoHelper::kRspBadLength, -1, 0},
        {"bad magic", {AbilityAnswer::Kind::kRaw, 0, 0, badMagic}, ProxyProtoHelper::kRspBadMagic, -1, 0},
        {"wrong type", {AbilityAnswer::Kind::kRaw, 0, 0, authType}, ProxyProtoHelper::kRspBadType, -1, 0},
    };
    for (const Case& c : cases) {
        FakeRelayProxy proxy;
        proxy.ability = c.answer;
        ASSERT_TRUE(proxy.start());
        useAbilityPort(proxy.port());
        const int fds = test_support::openDescriptorCount();
        // A mixed pattern, so overwriting the flags with all true or all false would be noticed.
        NetRelay::ProxyAbility ability{true, false, true};
        int socketError = -1;
        auto start = Clock::now();
        EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility("127.0.0.1", ability, socketError), c.want)
            << c.name;
        long long took = msSince(start);
        EXPECT_GE(took, c.minMs) << c.name;
        // Connect and read may take about 2 s each; the rest is slack for a busy machine.
        EXPECT_LT(took, 8000) << c.name;
        EXPECT_EQ(socketError, c.wantSocketError) << c.name;
        EXPECT_TRUE(ability.tcp && !ability.udp && ability.multi) << c.name;
        ASSERT_TRUE(proxy.waitIdle(5000));
        EXPECT_EQ(test_support::openDescriptorCount(), fds) << c.name;
    }
}

TEST(NetRelayApi, QueryWithoutAProxyFailsToConnect) {
    NetRelay::ProxyAbility ability{false, false, false};
    int socketError = -1;
    {
        // A refusal comes back at once, yet the probe reports it with the same code as a connect
        // that ran out of time, so no minimum duration is checked here.
        RefusingPort refusing;
        useAbilityPort(refusing.port());
        const int fds = test_support::openDescriptorCount();
        EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility("127.0.0.1", ability, socketError),
                  NetRelay::kErrConnectTimeout);
        EXPECT_EQ(test_support::openDescriptorCount(), fds);
    }
    {
        // The connect stays pending, so this case runs the poll loop to its deadline; the lower
        // bound below proves that it waited.
        UnansweringListener unanswering;
        useAbilityPort(unanswering.port());
        const int fds = test_support::openDescriptorCount();
        auto start = Clock::now();
        EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility("127.0.0.1", ability, socketError),
                  NetRelay::kErrConnectTimeout);
        long long took = msSince(start);
        EXPECT_GE(took, 1500);
        EXPECT_LT(took, 8000);
        EXPECT_EQ(test_support::openDescriptorCount(), fds);
    }
    // Neither case got as far as a read, so the marker value must still be there.
    EXPECT_EQ(socketError, -1);
    EXPECT_FALSE(ability.tcp || ability.udp || ability.multi);
}

TEST(NetRelayApi, QueryRefusesAddressesThatAreNotDottedIPv4) {
    FakeRelayProxy proxy;
    ASSERT_TRUE(proxy.start());
    useAbilityPort(proxy.port());
    const int fds = test_support::openDescriptorCount();
    for (const char* address : {"localhost", "300.1.2.3", "", "1.2.3", "::1"}) {
        NetRelay::ProxyAbility ability{false, false, false};
        int socketError = -1;
        EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility(address, ability, socketError),
                  NetRelay::kErrBadArgument)
            << address;
    }
    NetRelay::ProxyAbility ability{false, false, false};
    int socketError = -1;
    EXPECT_EQ(NetRelay::NetRelayApi::queryProxyAbility(nullptr, ability, socketError),
              NetRelay::kErrBadArgument);
    EXPECT_EQ(test_support::openDescriptorCount(), fds);
    EXPECT_EQ(proxy.connectionCount(), 0);
}

struct LogLine {
    int level;
    std::string line;
};
// Has no lock, which is enough while the lines are logged on the test's own thread.
std::vector<LogLine> g_lines;
int captureLine(int level, const char* line) {
    g_lines.push_back({level, line});
    return 1;
}

TEST(NetRelayApi, InitRoutesInfoLinesToTheCallersCallbackOnly) {
    ASSERT_EQ(NetRelay::NetRelayApi::init(), NetRelay::kCGNetSuccess);
    EXPECT_EQ(brisel::logLevel(), brisel::kLogInfo);
    // The 0 comes from forwardLogLine, which finds no receiver; captureLine would have returned 1.
    g_lines.clear();
    // No caller callback stored: the line goes nowhere.
    EXPECT_EQ(brisel::logPrint(brisel::kLogInfo, "dropped\n"), 0);
    ASSERT_EQ(NetRelay::NetRelayApi::setLogCallback(captureLine), NetRelay::kCGNetSuccess);
    // Debug lies below the info level that init set, so of these two lines only the warning may
    // arrive.
    BRISEL_LOGD("below the level\n");
    BRISEL_LOGW("warned %d\n", 3);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].level, brisel::kLogWarning);
    EXPECT_NE(g_lines[0].line.find("[W] "), std::string::npos);
    EXPECT_NE(g_lines[0].line.find("warned 3\n"), std::string::npos);
    NetRelay::NetRelayApi::setLogCallback(nullptr);
    NetRelay::NetRelayApi::cleanup();
    // cleanup stops the runtime only; the forwarder and the level set by init stay, so they are
    // reset here for the tests that follow.
    brisel::setLogCallback(nullptr);
    brisel::setLogLevel(brisel::kLogVerbose);
}

}  // namespace
