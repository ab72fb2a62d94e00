#include "brisel-sdk/connection/brisel_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_test_support.h"
#include "tests/peers/bsx_udp_peer/bsx_udp_peer.h"
#include "tests/peers/bsx_udp_peer/lossy_udp_relay.h"
#include "tests/peers/fec_sender/fec_sender.h"

namespace brisel {
namespace {

using bsxpeer::BsxUdpPeer;
using bsxpeer::LossyUdpRelay;
using bsxpeer::RelayConfig;
using bsxpeer::RelayDirection;
using bsxpeer::UdpPeerConfig;
using testing::runOnIo;
using testing::waitUntil;

// The runtime (threads and pools) for the whole binary.
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(initSdk(), 0); }
    void TearDown() override { cleanupSdk(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// Byte i of every test stream, so that order and content are checked at once.
uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); }

std::vector<uint8_t> pattern(size_t length, size_t from = 0) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = patternByte(from + i);
    return bytes;
}

// A hand-made segment: the 14-byte header (sequence, acknowledgement and
// window 0), options up to the header length, then payload bytes.
std::vector<uint8_t> rawSegment(uint16_t magic, uint8_t flags, uint8_t headerLength,
                                const std::vector<uint8_t>& options, size_t payload) {
    std::vector<uint8_t> d(14, 0);
    d[0] = static_cast<uint8_t>(magic >> 8);
    d[1] = static_cast<uint8_t>(magic);
    d[2] = flags;
    d[3] = headerLength;
    d.insert(d.end(), options.begin(), options.end());
    d.resize(std::max<size_t>(d.size(), headerLength) + payload, 0x55);
    return d;
}

// Records what a connection reports (on the input/output thread); the test
// reads under the mutex.
class ConnectionEvents : public IConnectionCallback {
public:
    int onRecv(Connection*, const std::shared_ptr<DataWrapper>& buffer) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.insert(m_received.end(), buffer->data(), buffer->data() + buffer->length());
        m_log.push_back("recv");
        return m_recvResult;
    }
    void onStateChanged(Connection*, int state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
    }
    void onError(Connection*, int code, const std::string& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back({code, message});
        m_log.push_back("error");
    }
    void onReadDone(Connection*) override { ++m_rounds; }

    void setRecvResult(int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recvResult = result;
    }
    std::vector<std::pair<int, std::string>> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    bool hasError() { return !errors().empty(); }
    std::vector<int> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    bool hasState(int state) {
        std::vector<int> s = states();
        return std::find(s.begin(), s.end(), state) != s.end();
    }
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    size_t receivedSize() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }
    int rounds() const { return m_rounds; }

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_received;
    std::vector<int> m_states;
    std::vector<std::pair<int, std::string>> m_errors;
    std::vector<std::string> m_log;
    std::atomic<int> m_rounds{0};
    int m_recvResult = 0;
};

// Offers a byte stream to the connection on the input/output thread in
// chunks, waiting for send memory when the engine refuses.
class SendPump : public std::enable_shared_from_this<SendPump> {
public:
    SendPump(std::shared_ptr<BriselConnection> connection, std::vector<uint8_t> bytes)
        : m_connection(std::move(connection)), m_bytes(std::move(bytes)) {}

    void start() {
        auto self = shared_from_this();
        NetThread::PostTask(NetThread::IO, [self] { self->step(); });
    }
    bool done() const { return m_done; }
    int error() const { return m_error; }

private:
    static constexpr size_t kChunk = 16 * 1024;

    void step() {
        while (m_offered < m_bytes.size()) {
            const int length = static_cast<int>(std::min(kChunk, m_bytes.size() - m_offered));
            const int result = m_connection->send(m_bytes.data() + m_offered, length);
            if (result == kConnErrSendQueueFull) {
                auto self = shared_from_this();
                NetThread::PostDelayedTask(
                    NetThread::IO, [self] { self->step(); }, 2000);
                return;
            }
            if (result != length) {
                m_error = result;
                return;
            }
            m_offered += static_cast<size_t>(length);
        }
        m_connection.reset();  // released on the input/output thread
        m_done = true;
    }

    std::shared_ptr<BriselConnection> m_connection;
    std::vector<uint8_t> m_bytes;
    size_t m_offered = 0;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_error{0};
};

class BriselConnectionTest : public ::testing::Test {
protected:
    void TearDown() override { release(); }

    // Makes and opens m_connection to 127.0.0.1:port on the input/output
    // thread; configure runs before open, afterOpen in the same task right
    // after it (before anything open posted). Returns open's result.
    int open(uint16_t port, uint8_t recvCheck = 1,
             const std::function<void(BriselConnection&)>& configure = {},
             const std::function<void(BriselConnection&)>& afterOpen = {}) {
        int result = 1;
        runOnIo([&] {
            m_connection = std::make_shared<BriselConnection>(bufferPool(), timerPool(),
                                                              getUDPSocketFactory(), recvCheck);
            m_connection->setCallback(m_events);
            if (configure) configure(*m_connection);
            result = m_connection->open(SocketAddr("127.0.0.1", port), 5000);
            if (afterOpen) afterOpen(*m_connection);
        });
        return result;
    }

    void openConnected(uint16_t port, uint8_t recvCheck = 1) {
        ASSERT_EQ(open(port, recvCheck), 0);
        ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateConnected); }));
    }

    // Connections are released on the input/output thread.
    void release() {
        if (m_connection) runOnIo([&] { m_connection.reset(); });
    }

    int sendOnIo(const std::vector<uint8_t>& bytes) {
        int result = 0;
        runOnIo([&] { result = m_connection->send(bytes.data(), static_cast<int>(bytes.size())); });
        return result;
    }

    int monitorInt(int type) {
        int value = -1;
        int result = 0;
        runOnIo([&] { result = m_connection->getMonitorInfo(type, &value, sizeof(value)); });
        EXPECT_EQ(result, 0) << "monitor type " << type;
        return value;
    }

    std::shared_ptr<ConnectionEvents> m_events = std::make_shared<ConnectionEvents>();
    std::shared_ptr<BriselConnection> m_connection;
};

TEST_F(BriselConnectionTest, OpenPostsTheSynAndConnects) {
    UdpPeerConfig config;
    BsxUdpPeer peer(config);
    ASSERT_NE(peer.port(), 0);

    int beforeOpen = 0;
    int early = 0, space = 0, timeoutKey = 0, kind = 0;
    std::string name;
    ASSERT_EQ(open(
                  peer.port(), 1,
                  [&](BriselConnection& c) {
                      int out = 0;
                      beforeOpen = c.getMonitorInfo(kMonitorBsxSendSpace, &out, sizeof(out));
                      c.setExtraText(std::string(30, 'x'));
                      c.setFastOpenListener(std::weak_ptr<IFastOpenListener>());
                  },
                  [&](BriselConnection& c) {
                      // The SYN leaves from a task posted by open: not connected yet.
                      const uint8_t byte = 1;
                      early = c.send(&byte, 1);
                      c.getMonitorInfo(kMonitorBsxSendSpace, &space, sizeof(space));
                      timeoutKey = c.getConnectionConfig(kConnectionConnectTimeout);
                      kind = c.getConnectionConfig(kConnectionType);
                      name = c.getName();
                  }),
              0);
    EXPECT_EQ(beforeOpen, kBsxErrNoEngine);
    EXPECT_EQ(early, kConnErrNotConnected);
    EXPECT_EQ(space, 512000);
    EXPECT_EQ(timeoutKey, 5000);
    EXPECT_EQ(kind, kConnectionTypeBsx);
    EXPECT_EQ(name, "127.0.0.1:" + std::to_string(peer.port()));

    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateConnected); }));
    EXPECT_EQ(m_events->states(), (std::vector<int>{kConnStateConnecting, kConnStateConnected}));
    // At most 22 bytes of the extra text travel in the SYN.
    EXPECT_EQ(peer.fastOpenData(), std::string(22, 'x'));

    int unknown = 0, statsResult = 1;
    bsx_stat_info stats{};
    runOnIo([&] {
        int out = 0;
        unknown = m_connection->getMonitorInfo(11, &out, sizeof(out));
        statsResult = m_connection->getMonitorInfo(kMonitorBsxStatistics, &stats, sizeof(stats));
    });
    EXPECT_EQ(unknown, kConnErrUnknownMonitor);
    EXPECT_EQ(statsResult, 0);
    EXPECT_EQ(stats.segmentSize, 1300);  // min(peer's 1404, the engine's cap)
    EXPECT_TRUE(m_events->errors().empty());
}

TEST_F(BriselConnectionTest, StreamsBothWaysByteExact) {
    BsxUdpPeer peer;
    openConnected(peer.port());

    const std::vector<uint8_t> down = pattern(512 * 1024);
    peer.send(down.data(), down.size());
    const std::vector<uint8_t> up = pattern(512 * 1024, 7);
    auto pump = std::make_shared<SendPump>(m_connection, up);
    pump->start();

    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= down.size(); }));
    ASSERT_TRUE(waitUntil([&] { return peer.receivedSize() >= up.size() || pump->error() != 0; }));
    EXPECT_EQ(pump->error(), 0);
    EXPECT_EQ(m_events->received(), down);
    EXPECT_EQ(peer.received(), up);
    EXPECT_TRUE(m_events->errors().empty());
    EXPECT_GT(m_events->rounds(), 0);
    ASSERT_TRUE(waitUntil([&] { return pump->done(); }));
}

// How the engine's endings reach the session, over a real loopback path.
TEST_F(BriselConnectionTest, EndingsGiveTheirConnectionCodes) {
    struct Case {
        const char* name;
        bool silent;           // the peer answers nothing
        bool sackPermitted;    // announced in the SYN-ACK
        bool waitEstablished;  // act once the handshake is done
        uint8_t recvCheck;
        int recvTimeout;  // key 4, 0 = default
        std::function<void(BsxUdpPeer&)> act;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"fin", false, true, true, 1, 0, [](BsxUdpPeer& p) { p.sendFin(); }, kBsxErrEof, "BSX EOF"},
        {"rst", false, true, true, 1, 0, [](BsxUdpPeer& p) { p.sendRst(); }, kBsxErrReset, "BSX RST"},
        {"unanswered syns", true, true, false, 1, 0, [](BsxUdpPeer&) {}, kBsxErrUpdateClosed,
         "bsx timeout when state closed or rst"},
        {"segment not acceptable while connecting", true, true, false, 1, 0,
         [&](BsxUdpPeer& p) {
             ASSERT_TRUE(waitUntil([&] { return p.synsIn() >= 1; }));
             p.sendRaw(rawSegment(0x6C6F, 4, 14, {}, 0));  // an ACK alone, not a SYN-ACK
         },
         kBsxErrStateMismatch, "BSX pkg not match state"},
        {"syn-ack without sack permission", false, false, false, 1, 0, [](BsxUdpPeer&) {},
         kBsxErrFieldIllegal, "BSX field illegal"},
        {"receive timeout without receive check", false, true, true, 0, 300,
         [](BsxUdpPeer& p) { p.setSilent(true); }, kConnErrRecvTimeout, "bsx read timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_events = std::make_shared<ConnectionEvents>();
        UdpPeerConfig config;
        config.silent = c.silent;
        config.peer.announceSackPermitted = c.sackPermitted;
        BsxUdpPeer peer(config);
        ASSERT_EQ(open(peer.port(), c.recvCheck,
                       [&](BriselConnection& conn) {
                           if (c.recvTimeout) conn.setConnectionConfig(kConnectionRecvTimeout, c.recvTimeout);
                       }),
                  0);
        if (c.waitEstablished) {
            ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateConnected); }));
        }
        c.act(peer);
        ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
        const auto errors = m_events->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, c.code);
        EXPECT_EQ(errors[0].second, c.message);
        EXPECT_EQ(m_events->states().back(), kConnStateClosed);
        if (c.code == kBsxErrUpdateClosed) {
            EXPECT_EQ(peer.synsIn(), 6u);
        }
        // Ended connections take nothing more.
        EXPECT_EQ(sendOnIo({1, 2, 3}), kConnErrNotConnected);
        release();
    }
}

// Nothing bound at the peer's port: the system reports the refused datagram
// on the connected socket, and the connection ends with that socket error
// instead of retrying its SYN.
TEST_F(BriselConnectionTest, NobodyListeningEndsWithTheSocketError) {
    uint16_t port = 0;
    {
        BsxUdpPeer gone;  // its port is free again once it is destroyed
        port = gone.port();
    }
    ASSERT_EQ(open(port), 0);
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
    const auto errors = m_events->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, kSocketErrConnectionRefused);
    EXPECT_EQ(errors[0].second, "socket error happen");
}

// Datagrams that a connection must survive: it stays open and the stream
// that follows arrives intact.
TEST_F(BriselConnectionTest, HarmlessDatagramsLeaveTheConnectionOpen) {
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<uint8_t>>(BsxUdpPeer&)> datagrams;
    };
    // A FEC option for group 7 of k = 2, n = 3 with the given symbol size.
    auto fecSpec = [](BsxUdpPeer& p, uint16_t index, bool redundant, uint16_t symbolSize) {
        fecpeer::SegmentFields s;
        s.seq = redundant ? 0 : p.sndNxt() - 100;  // data: bytes already delivered
        s.ack = redundant ? 0 : p.rcvNxt();
        s.window = 0xFFFF;
        s.fec.index = index;
        s.fec.k = 2;
        s.fec.n = 3;
        s.fec.groupId = 7;
        s.fec.redundant = redundant;
        s.fec.lastLength = symbolSize;
        s.fec.symbolSize = symbolSize;
        return s;
    };
    const Case cases[] = {
        {"shorter than a header",
         [](BsxUdpPeer&) {
             return std::vector<std::vector<uint8_t>>{{0x6C, 0x6F, 4, 14, 0}};
         }},
        {"header length past the datagram",
         [](BsxUdpPeer&) {
             std::vector<uint8_t> d = rawSegment(0x6C6F, 4, 14, {}, 6);
             d[3] = 40;
             return std::vector<std::vector<uint8_t>>{d};
         }},
        {"duplicate data",
         [](BsxUdpPeer& p) {
             fecpeer::SegmentFields s;
             s.seq = p.sndNxt() - 100;
             s.ack = p.rcvNxt();
             s.window = 0xFFFF;
             s.withFec = false;
             const std::vector<uint8_t> bytes = pattern(100, 2600 - 100);
             return std::vector<std::vector<uint8_t>>{fecpeer::buildSegment(s, bytes.data(), bytes.size())};
         }},
        {"repair segment of an unknown group",
         [&](BsxUdpPeer& p) {
             const std::vector<uint8_t> symbol(1300, 0xA5);
             return std::vector<std::vector<uint8_t>>{
                 fecpeer::buildSegment(fecSpec(p, 2, true, 1300), symbol.data(), symbol.size())};
         }},
        {"oversize symbols",
         [&](BsxUdpPeer& p) {
             // Data index 0 (a duplicate) and repair index 2 of a group whose
             // symbols would not fit a datagram buffer: the group is refused.
             const std::vector<uint8_t> data = pattern(100, 2600 - 100);
             const std::vector<uint8_t> symbol(1400, 0x3C);
             return std::vector<std::vector<uint8_t>>{
                 fecpeer::buildSegment(fecSpec(p, 0, false, 2047), data.data(), data.size()),
                 fecpeer::buildSegment(fecSpec(p, 2, true, 2047), symbol.data(), symbol.size())};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_events = std::make_shared<ConnectionEvents>();
        BsxUdpPeer peer;
        openConnected(peer.port());
        const std::vector<uint8_t> first = pattern(2600);
        peer.send(first.data(), first.size());
        ASSERT_TRUE(waitUntil(
            [&] { return m_events->receivedSize() >= first.size() && peer.allSentAcknowledged(); }));

        for (const auto& d : c.datagrams(peer)) peer.sendRaw(d);
        const std::vector<uint8_t> second = pattern(2600, first.size());
        peer.send(second.data(), second.size());
        ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= first.size() + second.size(); }));

        EXPECT_EQ(m_events->received(), pattern(first.size() + second.size()));
        EXPECT_TRUE(m_events->errors().empty());
        EXPECT_EQ(m_events->states().back(), kConnStateConnected);
        release();
    }
}

// Forged and cut datagrams from the peer's address in the middle of a
// running stream: each is dropped and counted, and the stream goes on
// byte-exact. One wrong magic used to end the connection with -10013.
TEST_F(BriselConnectionTest, ForgedDatagramsMidStreamAreDroppedAndCounted) {
    UdpPeerConfig config;
    BsxUdpPeer peer(config);
    openConnected(peer.port());

    // A real data segment of the peer's, to cut short.
    fecpeer::SegmentFields real;
    real.seq = peer.sndNxt();
    real.ack = peer.rcvNxt();
    real.window = 0xFFFF;
    real.withFec = false;
    const std::vector<uint8_t> payload = pattern(600);
    const std::vector<uint8_t> segment = fecpeer::buildSegment(real, payload.data(), payload.size());
    auto cut = [&](size_t length) { return std::vector<uint8_t>(segment.begin(), segment.begin() + length); };
    std::vector<uint8_t> wrongMagic = rawSegment(0x6C6F, 4, 14, {}, 6);  // 20 bytes
    wrongMagic[0] = 0x00;
    std::vector<uint8_t> headerPastEnd = rawSegment(0x6C6F, 4, 14, {}, 6);
    headerPastEnd[3] = 60;
    const std::vector<std::vector<uint8_t>> forged = {
        wrongMagic,
        rawSegment(0x1234, 4, 14, {}, 1300),
        rawSegment(0x6C6F, 4, 20, {8, 10, 0, 0, 0, 0}, 8),  // an option past the header length
        rawSegment(0x6C6F, 4, 20, {9, 0, 0, 0, 0, 0}, 8),   // an option of length 0
        headerPastEnd,
        {0x6C, 0x6F, 4},
        cut(1),
        cut(13),
        cut(segment[3] - 1u),  // inside its own options
    };

    const std::vector<uint8_t> stream = pattern(1024 * 1024);
    const size_t half = stream.size() / 2;
    peer.send(stream.data(), half);
    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= 64 * 1024 || m_events->hasError(); }));
    for (int round = 0; round < 3; ++round)
        for (const auto& d : forged) peer.sendRaw(d);
    peer.send(stream.data() + half, stream.size() - half);
    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= stream.size() || m_events->hasError(); }));
    // Every forged datagram reached the connection before the last bytes of
    // the stream had; they left the same socket earlier.
    uint64_t malformed = 0;
    ASSERT_TRUE(waitUntil([&] {
        runOnIo([&] { malformed = m_connection->fecHandler().malformedDatagrams(); });
        return malformed >= 3 * forged.size();
    })) << malformed;

    EXPECT_EQ(malformed, 3 * forged.size());
    EXPECT_TRUE(m_events->errors().empty());
    EXPECT_EQ(m_events->received(), stream);
    EXPECT_EQ(m_events->states().back(), kConnStateConnected);
    // It still sends, too.
    const std::vector<uint8_t> up = pattern(3000, 5);
    EXPECT_EQ(sendOnIo(up), static_cast<int>(up.size()));
    ASSERT_TRUE(waitUntil([&] { return peer.receivedSize() >= up.size(); }));
    EXPECT_EQ(peer.received(), up);
}

// One send of more segments than a send batch holds: the batch leaves when
// full and the rest follows, so a loss-free path needs no retransmission and
// every datagram is counted.
TEST_F(BriselConnectionTest, ASendLargerThanASendBatchLeavesWhole) {
    BsxUdpPeer peer;
    openConnected(peer.port());
    const int before = monitorInt(kMonitorPacketsSent);
    const std::vector<uint8_t> bytes = pattern(300 * 1000, 11);  // 231 segments of 1300
    ASSERT_EQ(sendOnIo(bytes), static_cast<int>(bytes.size()));
    ASSERT_TRUE(waitUntil([&] { return peer.receivedSize() >= bytes.size(); }));
    EXPECT_EQ(peer.received(), bytes);
    EXPECT_EQ(monitorInt(kMonitorBsxRetransmits), 0);
    EXPECT_GE(monitorInt(kMonitorPacketsSent) - before, 231);
    EXPECT_TRUE(m_events->errors().empty());
}

// A repair segment is ordinary traffic, not an error that would close the
// connection on the first one.
TEST_F(BriselConnectionTest, RepairSegmentsKeepTheConnectionOpen) {
    UdpPeerConfig config;
    config.fecK = 4;
    config.fecN = 6;
    BsxUdpPeer peer(config);
    openConnected(peer.port());

    const std::vector<uint8_t> stream = pattern(1300 * 4 * 40);
    peer.send(stream.data(), stream.size());
    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= stream.size() || m_events->hasError(); }));
    EXPECT_TRUE(m_events->errors().empty());
    EXPECT_EQ(m_events->received(), stream);
    EXPECT_EQ(peer.repairSegmentsSent(), 80u);
    EXPECT_EQ(m_events->states().back(), kConnStateConnected);
    // The engine counted the repair headers it was given.
    ASSERT_TRUE(waitUntil([&] { return peer.engineReceiveStats()[3] > 0; }));
}

// Loss on the path to the connection: FEC rebuilds what it can, the peer's
// retransmissions the rest, and the stream arrives byte-exact.
TEST_F(BriselConnectionTest, LossyPathRebuildsSegmentsAndStaysByteExact) {
    UdpPeerConfig config;
    config.fecK = 8;
    config.fecN = 10;
    BsxUdpPeer peer(config);
    RelayConfig relayConfig;
    relayConfig.peerPort = peer.port();
    relayConfig.lossToClientPercent = 10;
    relayConfig.seed = 20240611;
    LossyUdpRelay relay(relayConfig);
    ASSERT_NE(relay.port(), 0);
    openConnected(relay.port());

    const std::vector<uint8_t> stream = pattern(1300 * 8 * 100);
    peer.send(stream.data(), stream.size());
    ASSERT_TRUE(waitUntil([&] { return m_events->receivedSize() >= stream.size() || m_events->hasError(); },
                          std::chrono::seconds(60)))
        << "relay seed " << relay.seed();
    EXPECT_TRUE(m_events->errors().empty());
    EXPECT_EQ(m_events->received(), stream) << "relay seed " << relay.seed();
    const bsxpeer::RelayStats stats = relay.stats();
    EXPECT_GT(stats.payloadDropped[static_cast<int>(RelayDirection::kToClient)], 0u);
    // The connection's own account of rebuilt segments, as it reports it to
    // the peer.
    ASSERT_TRUE(waitUntil([&] { return peer.engineReceiveStats()[2] > 0; })) << "relay seed " << relay.seed();
}

// Loss on the path from the connection: the engine retransmits.
TEST_F(BriselConnectionTest, LossyUploadStaysByteExact) {
    BsxUdpPeer peer;
    RelayConfig relayConfig;
    relayConfig.peerPort = peer.port();
    relayConfig.lossToPeerPercent = 10;
    relayConfig.seed = 7;
    LossyUdpRelay relay(relayConfig);
    openConnected(relay.port());

    const std::vector<uint8_t> up = pattern(1024 * 1024, 3);
    auto pump = std::make_shared<SendPump>(m_connection, up);
    pump->start();
    ASSERT_TRUE(waitUntil([&] { return peer.receivedSize() >= up.size() || pump->error() != 0; },
                          std::chrono::seconds(60)))
        << "relay seed " << relay.seed();
    EXPECT_EQ(pump->error(), 0);
    EXPECT_EQ(peer.received(), up);
    EXPECT_GT(monitorInt(kMonitorBsxRetransmits), 0);
    EXPECT_TRUE(m_events->errors().empty());
    ASSERT_TRUE(waitUntil([&] { return pump->done(); }));
}

// A FIN that completes the stream in the same input (it waited for a missing
// segment) makes every byte before it in-order at once: they are delivered
// before the end is reported.
TEST_F(BriselConnectionTest, FinDeliversTheBytesQueuedBeforeIt) {
    UdpPeerConfig config;
    config.peer.rtoMs = 600;  // room for the FIN to overtake the retransmission
    BsxUdpPeer peer(config);
    RelayConfig relayConfig;
    relayConfig.peerPort = peer.port();
    LossyUdpRelay relay(relayConfig);
    // The first transmission of the first data segment is lost.
    relay.setDropRule([](RelayDirection d, const uint8_t*, size_t, int64_t index) {
        return d == RelayDirection::kToClient && index == 0;
    });
    openConnected(relay.port());

    const std::vector<uint8_t> stream = pattern(1300 * 3);
    peer.send(stream.data(), stream.size());
    // Segments 2 and 3 wait out of order at the connection, then the FIN.
    ASSERT_TRUE(waitUntil(
        [&] { return relay.stats().payloadSeen[static_cast<int>(RelayDirection::kToClient)] >= 3; }));
    peer.sendFin();
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));

    EXPECT_EQ(m_events->received(), stream);
    const auto errors = m_events->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, kBsxErrEof);
    const auto log = m_events->log();
    EXPECT_EQ(log.back(), "error");
    EXPECT_EQ(log.front(), "recv");
}

TEST_F(BriselConnectionTest, RefusedDeliveryEndsTheConnection) {
    BsxUdpPeer peer;
    openConnected(peer.port());
    m_events->setRecvResult(-777);
    const std::vector<uint8_t> bytes = pattern(1000);
    peer.send(bytes.data(), bytes.size());
    ASSERT_TRUE(waitUntil([&] { return m_events->hasState(kConnStateClosed); }));
    const auto errors = m_events->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, -777);
    EXPECT_EQ(errors[0].second, "onConnectionRecv error");
    // The engine reset the peer when the connection ended.
    ASSERT_TRUE(waitUntil([&] { return peer.stats().rstReceived > 0; }));
}

// What the engine's send memory cannot hold waits in the backlog and follows
// in order; past the backlog's bound a send is refused whole, so a refused
// send leaves the stream as the caller believes it is.
TEST_F(BriselConnectionTest, SendWaitsForSendMemoryAndIsRefusedWholePastTheBacklog) {
    BsxUdpPeer peer;
    openConnected(peer.port());
    peer.setSilent(true);  // nothing is acknowledged: send memory fills up

    std::vector<uint8_t> accepted;
    int refusal = 0;
    int64_t roomBefore = -1, roomAfter = -1;
    runOnIo([&] {
        roomBefore = m_connection->sendRoomBytes();
        for (size_t offset = 0; refusal == 0; offset += 10000) {
            const std::vector<uint8_t> chunk = pattern(10000, offset);
            const int result = m_connection->send(chunk.data(), static_cast<int>(chunk.size()));
            if (result == static_cast<int>(chunk.size())) {
                accepted.insert(accepted.end(), chunk.begin(), chunk.end());
            } else {
                refusal = result;
            }
        }
        roomAfter = m_connection->sendRoomBytes();
    });
    EXPECT_EQ(refusal, kConnErrSendQueueFull);
    EXPECT_EQ(roomBefore, BsxSendBacklog::kRoomBytes);
    EXPECT_EQ(roomAfter, 0);
    // The engine's memory is full (no room for another whole segment), and
    // far more than it holds was taken.
    const int inUse = monitorInt(kMonitorBsxSendMemory);
    EXPECT_GT(inUse, 512000 - (1300 + 186));
    EXPECT_EQ(monitorInt(kMonitorBsxSendSpace), 512000 - inUse);
    EXPECT_GT(accepted.size(), static_cast<size_t>(BsxSendBacklog::kRoomBytes));

    peer.setSilent(false);  // the engine's retransmissions bring the rest
    ASSERT_TRUE(waitUntil([&] { return peer.receivedSize() >= accepted.size(); }, std::chrono::seconds(60)));
    EXPECT_EQ(peer.received(), accepted);
    EXPECT_TRUE(m_events->errors().empty());
    int64_t roomAtEnd = -1;
    runOnIo([&] { roomAtEnd = m_connection->sendRoomBytes(); });
    EXPECT_EQ(roomAtEnd, BsxSendBacklog::kRoomBytes);
}

// Connections that end every way give their descriptors back.
TEST_F(BriselConnectionTest, OpenCloseCyclesLeakNoDescriptor) {
    const int before = testing::countOpenFds();
    for (int cycle = 0; cycle < 24; ++cycle) {
        SCOPED_TRACE(cycle);
        m_events = std::make_shared<ConnectionEvents>();
        BsxUdpPeer peer;
        const int withPeer = testing::countOpenFds();
        openConnected(peer.port());
        switch (cycle % 3) {
            case 0:
                // close gives the socket back at once, not at release.
                runOnIo([&] { m_connection->close(); });
                EXPECT_EQ(testing::countOpenFds(), withPeer);
                break;
            case 1:
                runOnIo([&] { m_connection->internalDealWithError(-1234, "test"); });
                break;
            default:
                break;  // released while connected
        }
        release();
    }
    EXPECT_LE(testing::countOpenFds(), before);
}

TEST(BriselConnectionResults, EngineResultsMapToConnectionErrors) {
    struct Case {
        int result;
        int code;
    };
    const Case cases[] = {
        {BSX_ERR_EOF, kBsxErrEof},
        {BSX_ERR_RESET, kBsxErrReset},
        {BSX_ERR_CLOSED, kBsxErrReset},
        {BSX_ERR_FIELD, kBsxErrFieldIllegal},
        {BSX_ERR_STATE, kBsxErrStateMismatch},
        {kFecWrongMagic, 0},
        {kFecHeaderLenError, 0},
        {kFecRepairConsumed, 0},
        {BSX_ERR_ARGUMENT, 0},
        {BSX_ERR_REJECTED, 0},
        {BSX_ERR_NO_MEMORY, 0},
        {0, 0},
        {1300, 0},
    };
    for (const Case& c : cases) {
        const char* message = "unset";
        EXPECT_EQ(BriselConnection::engineResultToError(c.result, &message), c.code) << c.result;
        if (c.code == 0) {
            EXPECT_EQ(message, nullptr) << c.result;
        }
    }
}

}  // namespace
}  // namespace brisel
