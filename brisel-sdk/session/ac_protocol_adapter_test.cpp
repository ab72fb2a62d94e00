/*
 * Exercises the adapter against the real stream core, with a second core acting as the remote
 * peer. The fake Listener records what the adapter writes per channel; a test takes those bytes,
 * feeds them to the peer, and passes the peer's written bytes back through the adapter's input.
 * The fixture builds an initialised adapter for each test and captures log lines, which serve as
 * evidence for the routing reason of an acknowledgement. Core operations run inside onIo, because
 * the block is bound to the input/output thread; the death test leaves it out on purpose.
 */
#include "brisel-sdk/session/ac_protocol_adapter.h"

#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/acp/ac_test_support.h"
#include "brisel-sdk/session/acpcb_hook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

using actest::Bytes;
using actest::onIo;

// Global because the log callback is a plain function and has no object to write to. SetUp empties
// it, and tests clear it again before the step whose lines they count.
std::vector<std::pair<int, std::string>> g_lines;

int captureLine(int level, const char* line) {
    g_lines.emplace_back(level, line);
    return 0;
}

// Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
size_t countLines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : g_lines) n += l.second.find(text) != std::string::npos;
    return n;
}

class Listener : public brisel::IACProtocolAdapterListener {
public:
    // Records the bytes even when a failure is forced for the channel, so a test can see that the
    // write was attempted. Without a forced result the whole length counts as written.
    int onSendData(int channelId, const uint8_t* data, uint32_t length) override {
        sends.emplace_back(channelId, Bytes(data, data + length));
        Bytes& w = written[channelId];
        w.insert(w.end(), data, data + length);
        auto it = results.find(channelId);
        return it != results.end() ? it->second : static_cast<int>(length);
    }
    int onRecvSegmentAck(int channelId, int rttMs) override {
        segmentAcks.emplace_back(channelId, rttMs);
        return 0;
    }
    int onRecvKeepAliveAck(int channelId, int rttMs) override {
        keepAliveAcks.emplace_back(channelId, rttMs);
        return 0;
    }
    void onSegmentSendDone(uint16_t, const brisel::ACSegmentSendRecord&) override {}

    // Everything written to the channel since the last take.
    Bytes take(int channelId) {
        // Swapping leaves the channel's buffer empty, so the next take returns only newer bytes
        // and the peer is not fed the same frame twice.
        Bytes b;
        b.swap(written[channelId]);
        return b;
    }

    // Keeps the order of writes across channels, which the per-channel buffers in written cannot
    // show.
    std::vector<std::pair<int, Bytes>> sends;
    std::map<int, Bytes> written;
    std::map<int, int> results;  // forced results per channel
    std::vector<std::pair<int, int>> segmentAcks, keepAliveAcks;
};

class AcAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        brisel::setLogCallback(&captureLine);
        // The core takes the transport's level at init: no trace lines here.
        brisel::setLogLevel(2);
        ASSERT_EQ(adapter.init(listener), 0);
        // Lowered after init so that the adapter's own debug lines, such as the acknowledgement
        // line for reason 4, are captured.
        brisel::setLogLevel(0);
    }
    // The callback and level outlive the fixture, so they are put back for whatever runs next.
    void TearDown() override {
        brisel::setLogCallback(nullptr);
        brisel::setLogLevel(0);
    }
    // Declared before the adapter and therefore destroyed after it. This is the owning pointer;
    // the adapter holds only a weak one.
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    brisel::ACProtocolAdapter adapter;
};

TEST_F(AcAdapter, CarriesTheRelayProxyHandshakeAndTheStreamBothWays) {
    onIo([&] {
        adapter.setUserId("player-1");
        ASSERT_EQ(adapter.addChannel(3, 1234), 0);
        adapter.setSessionType(3, 2);
        ASSERT_EQ(adapter.addChannel(5, 1234), 0);

        // A handshake payload travels as it is: the adapter does not read it.
        const Bytes req{0xFC, 0xCF, 0x01, 0x00, 'a', 'u', 't', 'h', '-', 't', 'o', 'k', 'e', 'n'};
        EXPECT_EQ(adapter.sendHandshake(3, req.data(), static_cast<uint32_t>(req.size())),
                  static_cast<int>(req.size()));
        actest::Core peer;
        peer.addChannels({3, 5});
        // The peer must know channel 3 before this input, hence addChannels above.
        ASSERT_GT(peer.input(3, listener->take(3)), 0);
        EXPECT_EQ(peer.fetchHandshake(3), req);
        EXPECT_EQ(std::string(peer.acp.userId, peer.acp.userId + peer.acp.userId_len), "player-1");

        // The peer's reply comes back through input and recvHandshakeRsp.
        const Bytes reply{0xFC, 0xCF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
        ASSERT_EQ(ac_send_handshake(&peer.acp, 3, reply.data(), 8), 8);
        const Bytes hs = peer.written[3];
        peer.written[3].clear();
        ASSERT_EQ(adapter.input(3, hs.data(), static_cast<uint32_t>(hs.size())), static_cast<int>(hs.size()));
        uint8_t* rsp = nullptr;
        ASSERT_EQ(adapter.recvHandshakeRsp(3, &rsp), 8);
        EXPECT_EQ(Bytes(rsp, rsp + 8), reply);
        std::free(rsp);
        // The buffer size is the copy limit given to getGlobalInfo; only the first byte is
        // checked.
        uint8_t info[200] = {};
        const uint32_t infoLen = sizeof(info);
        ASSERT_EQ(adapter.getGlobalInfo(info, &infoLen), 0);
        EXPECT_EQ(info[0], 1);  // the peer takes upstream groups on several channels

        // Upstream on all channels: written to 3, then 5, stored once.
        const Bytes up = actest::groupBytes(1, 3000);
        ASSERT_EQ(adapter.sendUpstreamData(3, up.data(), 3000, true), 3000);
        // The last write went to channel 5, the second one registered, which shows that sending
        // follows the list's order.
        EXPECT_EQ(listener->sends.back().first, 5);
        // The peer gets the copy on channel 5 first and then the one on channel 3, yet fetchAll
        // must return the group once.
        ASSERT_GT(peer.input(5, listener->take(5)), 0);
        ASSERT_GT(peer.input(3, listener->take(3)), 0);
        EXPECT_EQ(peer.fetchAll(), (std::vector<Bytes>{up}));

        // Downstream: a group from the peer, fetched and acknowledged on both channels.
        const Bytes down = actest::groupBytes(2, 20000);
        const uint16_t five = 5;
        ASSERT_EQ(ac_send_upstream_data(&peer.acp, &five, 1, down.data(), 20000), 20000);
        const Bytes frame = peer.written[5];
        ASSERT_EQ(adapter.input(5, frame.data(), static_cast<uint32_t>(frame.size())),
                  static_cast<int>(frame.size()));
        uint8_t* got = nullptr;
        ASSERT_EQ(adapter.recvData(5, &got), 20000);
        EXPECT_EQ(Bytes(got, got + 20000), down);
        std::free(got);
        EXPECT_EQ(adapter.recvData(5, &got), 0);
        EXPECT_EQ(adapter.getLastRecvChannel(), 5);
        // The group came in on channel 5 alone, but the earlier upstream send with allChannels
        // true still holds, so sendAck picks reason 4 and writes to both channels.
        ASSERT_EQ(adapter.ack(), 0);
        EXPECT_EQ(countLines("reason.4"), 1u);
        // Earlier takes emptied both buffers, so exactly one 4-byte acknowledgement is waiting on
        // each. Once the peer has read them, its stored group must be gone.
        ASSERT_EQ(peer.input(3, listener->take(3)), 4);
        ASSERT_EQ(peer.input(5, listener->take(5)), 4);
        EXPECT_EQ(peer.acp.send_queue_len, 0u);

        // A keep-alive and its pong.
        ASSERT_EQ(adapter.sendKeepAlive(5), 8);
        // The peer's buffer still holds the downstream group, since frame was only a copy. Without
        // this clear, the 8 bytes read below would be the start of that group instead of the pong.
        peer.written[5].clear();
        ASSERT_EQ(peer.input(5, listener->take(5)), 8);
        ASSERT_EQ(adapter.input(5, peer.written[5].data(), 8), 8);
        ASSERT_EQ(listener->keepAliveAcks.size(), 1u);
        EXPECT_EQ(listener->keepAliveAcks[0].first, 5);
        uint8_t chInfo[6];
        const uint32_t chLen = 6;
        ASSERT_EQ(adapter.getChannelInfo(5, chInfo, &chLen), 0);
        // Channel 9 was never added.
        EXPECT_EQ(adapter.getChannelInfo(9, chInfo, &chLen), AC_ERR_INFO);
    });
}

TEST_F(AcAdapter, AcknowledgementChannelDecision) {
    onIo([&] {
        adapter.addChannel(3, 0);
        adapter.addChannel(5, 0);
        // One row per outcome of sendAck: the inputs, the channels expected in order, and the
        // reason and level tag expected in the log line.
        struct Case {
            const char* name;
            bool allChannels;
            uint8_t drop, blocks;
            uint16_t deliver, smooth;
            std::vector<int> channels;
            int reason;  // 0: no log line
            const char* tag;
        } cases[] = {
            {"all channels asked", true, 0, 0, 0xFFFF, 0, {3, 5}, 4, "[D]"},
            {"drop flag", false, 1, 0, 0xFFFF, 0, {3, 5}, 1, "[I]"},
            {"selective blocks", false, 0, 1, 0xFFFF, 0, {3, 5}, 3, "[I]"},
            {"late delivery: 90 > 2 x 40", false, 0, 0, 90, 40, {3, 5}, 2, "[D]"},
            {"80 is not more than 2 x 40", false, 0, 0, 80, 40, {5}, 0, ""},
            {"no smoothed interval yet", false, 0, 0, 500, 0, {5}, 0, ""},
        };
        // The flag is set through the public calls that own it, and the lines and writes they
        // cause are cleared before the acknowledgement is sent.
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            const uint8_t b = 0;
            if (tc.allChannels) {
                ASSERT_EQ(adapter.retransmit(0), 0);  // sets all channels
            } else {
                ASSERT_EQ(adapter.sendUpstreamData(3, &b, 1, false), 1);  // clears it
            }
            listener->sends.clear();
            g_lines.clear();
            ac_ack_info info{};
            info.ack_gid = 77;
            // Channel 5 is where the rows without a reason must go; the others must reach 3 and 5
            // regardless.
            info.session_id = 5;
            info.drop = tc.drop;
            info.block_count = tc.blocks;
            info.deliver_interval = tc.deliver;
            info.smooth_interval = tc.smooth;
            EXPECT_GT(adapter.sendAck(info), 0);
            std::vector<int> to;
            for (const auto& s : listener->sends) to.push_back(s.first);
            EXPECT_EQ(to, tc.channels);
            // The single-channel path returns before printSendAckInfo, so it must leave no
            // acknowledgement line.
            if (tc.reason == 0) {
                EXPECT_EQ(countLines("[ACK]"), 0u);
            } else {
                ASSERT_EQ(g_lines.size(), 1u);
                EXPECT_NE(g_lines[0].second.find("[ACK]GID:77, SID:0, SessionId:5"), std::string::npos);
                EXPECT_NE(g_lines[0].second.find("reason." + std::to_string(tc.reason) + "\n"),
                          std::string::npos);
                EXPECT_NE(g_lines[0].second.find(tc.tag), std::string::npos);
            }
        }
        // To all channels: the last channel's result, unless one gave 0.
        ac_ack_info info{};
        // The last row left the all-channels flag off, so the drop flag is what sends these to
        // both channels.
        info.drop = 1;
        // Channel 3 writes its 4 bytes and channel 5, the last, fails: the failure is returned.
        listener->results = {{5, -401}};
        EXPECT_EQ(adapter.sendAck(info), -401);
        // The assignment replaces the whole map, so channel 5 works again and its 4 hides the
        // failure on channel 3.
        listener->results = {{3, -401}};
        EXPECT_EQ(adapter.sendAck(info), 4);
    });
}

TEST_F(AcAdapter, ChannelsAndRefusals) {
    onIo([&] {
        const uint8_t b = 1;
        // Both calls are refused, yet the flag must be on afterwards, because it is set before the
        // channel list is looked at.
        EXPECT_EQ(adapter.sendUpstreamData(3, &b, 1, true), brisel::kAcAdapterNoChannel);
        EXPECT_EQ(adapter.retransmit(0), brisel::kAcAdapterNoChannel);
        EXPECT_TRUE(adapter.allChannels());
        adapter.sendUpstreamData(3, &b, 1, false);
        // The call above switched the flag off, and a bad reason must return without switching it
        // on again.
        EXPECT_EQ(adapter.retransmit(1), brisel::kAcAdapterBadReason);
        EXPECT_FALSE(adapter.allChannels());

        adapter.addChannel(3, 0);
        adapter.addChannel(5, 0);
        adapter.addChannel(3, 0);
        // The list is 3, 5, 3 here; dropping the first 3 leaves 5, 3. Removing the unknown 8 then
        // changes nothing.
        adapter.removeChannel(3);
        EXPECT_EQ(adapter.channels(), (std::vector<int>{5, 3}));
        adapter.removeChannel(8);
        EXPECT_EQ(adapter.channels(), (std::vector<int>{5, 3}));
    });
}

TEST_F(AcAdapter, AGoneListenerIsNeverCalled) {
    onIo([&] {
        adapter.addChannel(3, 0);
        ASSERT_EQ(adapter.sendKeepAlive(3), 8);
        Bytes pong = listener->take(3);
        // The adapter's own ping, with the high bit of its second byte set, serves as the peer's
        // pong, so no second core is needed.
        pong[1] |= 0x80;
        std::weak_ptr<Listener> weak = listener;
        // Drops the last strong reference; the expired check proves that nothing, the adapter
        // included, keeps the listener alive.
        listener.reset();
        ASSERT_TRUE(weak.expired());
        // The code from writeToChannel has to travel through the core to the caller unchanged.
        EXPECT_EQ(adapter.sendKeepAlive(3), brisel::kAcAdapterListenerGone);
        EXPECT_EQ(adapter.input(3, pong.data(), 8), 8);  // the round trip is reported to nobody
    });
}

TEST_F(AcAdapter, LogBridgeLevels) {
    onIo([&] {
        const struct {
            uint32_t coreLevel;
            int transportLevel;
        } map[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 1}, {9, 1}};
        for (const auto& m : map) {
            g_lines.clear();
            brisel::ac_log_hook(nullptr, m.coreLevel, "[acp] line");
            ASSERT_EQ(g_lines.size(), 1u);
            EXPECT_EQ(g_lines[0].first, m.transportLevel);
            // Compares the last 11 characters, the length of the text plus the newline the hook
            // adds, so anything the logger puts in front does not matter.
            EXPECT_EQ(g_lines[0].second.substr(g_lines[0].second.size() - 11), "[acp] line\n");
        }
        // At level 2 a line of level 1 is dropped and one of level 4 passes. The adapter created
        // below also takes this level at init.
        brisel::setLogLevel(2);
        g_lines.clear();
        brisel::ac_log_hook(nullptr, 1, "dropped");
        brisel::ac_log_hook(nullptr, 4, "kept");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].first, 4);

        // The core logs at the transport's level as it was at init: errors, no traces.
        brisel::ACProtocolAdapter other;
        ASSERT_EQ(other.init(listener), 0);
        g_lines.clear();
        const Bytes ack = actest::ackFrame(1, 0);
        // Channel 7 was never added to this adapter, so the core refuses the input and logs
        // exactly one line.
        EXPECT_EQ(other.input(7, ack.data(), 4), AC_ERR_NO_SESSION);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_NE(g_lines[0].second.find("[acp][ac_input]can not find session session_id:7"),
                  std::string::npos);

        g_lines.clear();
        other.setUserId("");
        EXPECT_EQ(countLines("set userId is empty\n"), 1u);
        EXPECT_EQ(g_lines[0].first, 3);
    });
}

// Death tests run first in their binary; the child re-runs this binary
// (threadsafe style), since the network threads are running.
using AcAdapterDeathTest = AcAdapter;

// The adapter binds its block to the input/output thread: a channel change
// or an input from another thread stops a debug build at the core.
TEST_F(AcAdapterDeathTest, CoreWorkOffTheIoThreadStopsADebugBuild) {
#if !BRISEL_DCHECK_IS_ON
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs on the test's own thread. The call dies in a child process, so the adapter in this
    // process gains no channel from it.
    EXPECT_DEATH(adapter.addChannel(3, 0),
                 "ac_add_session\\(.*\\): must run on morva\\.net\\.io, called on ");
    // Registers the channel on the right thread, so that the next check concerns the input alone.
    // The child re-runs the test from its start and so passes through this step too.
    onIo([&] { ASSERT_EQ(adapter.addChannel(3, 0), 0); });
    const Bytes ack = actest::ackFrame(1, 0);
    EXPECT_DEATH(adapter.input(3, ack.data(), 4),
                 "ac_input\\(.*\\): must run on morva\\.net\\.io, called on ");
}

}  // namespace
