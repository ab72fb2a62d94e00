/*
 * Drives the send functions against the Core harness and checks return codes, the bytes written
 * per channel and the frames left in the send queue. Each test body runs inside onIo, because the
 * harness binds its block to that network thread. Upstream gids start at 100, and upstreamOn feeds
 * a peer handshake that switches on multi-channel upstream and then clears the recorded writes.
 * Acknowledgements enter as raw peer frames through c.input, so the receive path is exercised
 * along with the queue removal.
 */
#include "brisel-sdk/session/acp/ac_send.h"

#include "brisel-sdk/session/acp/ac_test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using actest::Bytes;
using actest::Core;
using actest::onIo;

// Lists the queue from oldest to newest. The direct cast from list link to node relies on the link
// being the first member of ac_send_node.
std::vector<uint16_t> storedGids(acpcb& acp) {
    std::vector<uint16_t> gids;
    for (ac_list_head* h = acp.send_queue.next; h != &acp.send_queue; h = h->next)
        gids.push_back(reinterpret_cast<ac_send_node*>(h)->gid);
    return gids;
}

// i must be below the queue length; at the length itself the walk arrives at the list head, which
// is not a node.
ac_send_node* stored(acpcb& acp, size_t i) {
    ac_list_head* h = acp.send_queue.next;
    while (i-- > 0) h = h->next;
    return reinterpret_cast<ac_send_node*>(h);
}

class AcSend : public ::testing::Test {
protected:
    void SetUp() override {
        onIo([&] { c.addChannels({1, 2, 3}); });
        // Sets the last acknowledged gid just before the first one to be sent, so no frame counts
        // as acknowledged at the start.
        c.acp.init_gid = c.acp.next_up_gid = 100;
        c.acp.peer_ack_info.gid = 99;
    }
    void upstreamOn(uint8_t version = 3) {
        // The 15 bytes are 10 of fixed handshake fields plus a 5-byte option: type, 16-bit length
        // and 16-bit gid. A failed assertion here leaves only this helper, not the calling test.
        ASSERT_EQ(c.input(1, actest::peerHandshake(0, version)), 15);
        c.written.clear();
        c.writes.clear();
    }
    // The payload lives only for this call, so later checks on stored frames also depend on the
    // core having copied it.
    int send(std::vector<uint16_t> channels, size_t len) {
        const Bytes data = actest::groupBytes(static_cast<uint16_t>(len), len);
        return ac_send_upstream_data(&c.acp, channels.data(), static_cast<uint16_t>(channels.size()),
                                     data.data(), static_cast<uint32_t>(len));
    }
    Core c;
};

TEST_F(AcSend, WithoutMultiChannelUpstreamDataGoesAsStreamDataOnTheFirstChannel) {
    onIo([&] {
        ASSERT_EQ(send({2, 1, 3}, 10), 10);
        ASSERT_EQ(c.writes.size(), 2u);  // header, then the data
        // The map is keyed by channel, so one entry means that channels 1 and 3 received nothing.
        EXPECT_EQ(c.written.size(), 1u);
        // 4 header bytes plus 10 data bytes.
        EXPECT_EQ(c.written[2].size(), 14u);
        EXPECT_EQ(c.written[2][0], AC_STREAM_DATA);
        EXPECT_TRUE(storedGids(c.acp).empty());
        EXPECT_EQ(c.acp.next_up_gid, 100);
    });
}

TEST_F(AcSend, ResendWritesEveryStoredFrameOnceMoreToNewChannelsOnly) {
    onIo([&] {
        upstreamOn();
        ASSERT_EQ(send({1, 2}, 50), 50);
        // Channel 2 already had the frame, so only channel 3 is written: one write here, three in
        // total.
        ASSERT_EQ(ac_resend_stored(&c.acp, std::vector<uint16_t>{2, 3}.data(), 2), 1);
        EXPECT_EQ(c.writes.size(), 3u);
        EXPECT_EQ(c.writes[0].first, 1);
        EXPECT_EQ(c.writes[1].first, 2);
        EXPECT_EQ(c.writes[2].first, 3);
        // The harness copies the bytes at each write, so marking the stored frame later does not
        // alter this record.
        EXPECT_EQ(c.writes[0].second[1], 0x00);  // first writes carry no resent mark
        EXPECT_EQ(c.writes[2].second[1], kAcResentMark);
        ac_send_node* n = stored(c.acp, 0);
        // Counts the one resend; the two first writes are not included.
        EXPECT_EQ(n->send_count, 1);
        EXPECT_EQ(std::vector<uint16_t>(n->channels, n->channels + n->channel_count),
                  (std::vector<uint16_t>{1, 2, 3}));
        // The frame's channel list now holds all three channels, so nothing is left to write.
        EXPECT_EQ(ac_resend_stored(&c.acp, std::vector<uint16_t>{1, 2, 3}.data(), 3), 0);
    });
}

TEST_F(AcSend, AcknowledgementsEmptyTheStoreAndGiveRoundTrips) {
    onIo([&] {
        upstreamOn();
        for (int i = 0; i < 6; ++i) {  // gids 100..105, sent 10 ms apart
            ASSERT_EQ(send({1}, 20), 20);
            c.nowMs += 10;
        }
        // Older than every stored frame: nothing removed, no round trip.
        ASSERT_EQ(c.input(2, actest::ackFrame(99, 0)), 4);
        EXPECT_EQ(storedGids(c.acp).size(), 6u);
        EXPECT_TRUE(c.segmentRtts.empty());

        // Up to 102: round trip from the first send of 102 (sent at +20 ms, now +60 ms).
        ASSERT_EQ(c.input(2, actest::ackFrame(102, 0)), 4);
        EXPECT_EQ(storedGids(c.acp), (std::vector<uint16_t>{103, 104, 105}));
        ASSERT_EQ(c.segmentRtts.size(), 1u);
        // The sample belongs to channel 2, where the acknowledgement arrived, although the frames
        // went out on channel 1.
        EXPECT_EQ(c.segmentRtts[0], std::make_pair(uint16_t{2}, uint16_t{40}));
        EXPECT_EQ(ac_find_session(&c.acp, 2)->segment_rtt, 40);
        EXPECT_EQ(c.acp.peer_ack_info.gid, 102);
        EXPECT_EQ(c.acp.first_node_gid, 103);

        // Selective: up to 102 and the block (104,0)-(105,0): 104 goes, 103 and 105 stay.
        ASSERT_EQ(c.input(1, actest::sackFrame(102, 0, {{104, 0, 105, 0}})), 13);
        EXPECT_EQ(storedGids(c.acp), (std::vector<uint16_t>{103, 105}));
        EXPECT_EQ(c.segmentRtts.size(), 1u);  // selective acknowledgements give none

        // Everything acknowledged: no oldest frame remains to be aged.
        ASSERT_EQ(c.input(2, actest::ackFrame(105, 0)), 4);
        EXPECT_TRUE(storedGids(c.acp).empty());
        EXPECT_EQ(c.acp.first_node_ts, 0);
        // With an empty queue the gid falls back to the next one to be sent, here 106.
        EXPECT_EQ(c.acp.first_node_gid, c.acp.next_up_gid);
    });
}

TEST_F(AcSend, SelectiveAcknowledgementRemovesOnlyTheFirstFrameOfEachBlock) {
    onIo([&] {
        upstreamOn();
        c.acp.next_up_gid = 0xFFFE;  // g - 1 .. g + 4 across the wrap, g = 0xFFFF
        // The six sends take gids 0xFFFE, 0xFFFF, 0, 1, 2 and 3.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(send({1}, 5), 5);
        ASSERT_EQ(c.input(1, actest::sackFrame(0xFFFE, 0, {{1, 0, 3, 0}})), 13);
        // The cumulative part removes 0xFFFE and the block starting at 1 removes gid 1. A plain
        // unsigned comparison would have treated 0 to 3 as older than 0xFFFE and removed them too.
        EXPECT_EQ(storedGids(c.acp), (std::vector<uint16_t>{0xFFFF, 0, 2, 3}));
    });
}

TEST_F(AcSend, FailedWritesStoreNothingAndKeepTheGid) {
    onIo([&] {
        upstreamOn();
        // A 20-byte payload makes a 26-byte tiny frame with its 6-byte header. Result 26 is thus a
        // full write on channel 1 before -7 on channel 2, while 3 is short at once and channel 2
        // is not tried.
        struct Case {
            const char* name;
            std::vector<int> results;
            int expected;
        } cases[] = {
            {"error on the second channel", {26, -7}, -7},
            {"short write on the first channel", {3}, AC_ERR_SHORT_WRITE},
        };
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            c.forcedResults = tc.results;
            EXPECT_EQ(send({1, 2}, 20), tc.expected);
            EXPECT_TRUE(storedGids(c.acp).empty());
            EXPECT_EQ(c.acp.next_up_gid, 100);
        }
        // The forced results are used up by now, so this write succeeds and takes gid 100, which
        // the failed calls left free.
        ASSERT_EQ(send({1}, 20), 20);
        EXPECT_EQ(storedGids(c.acp), (std::vector<uint16_t>{100}));
    });
}

TEST_F(AcSend, ShortWritesOfEachFrameKind) {
    onIo([&] {
        // Version 4 is needed for the frame process information case; with version 3 that call
        // would return the length without writing.
        upstreamOn(4);
        const uint8_t rec[3] = {1, 2, 3};
        const uint16_t ch = 1;
        // Zeroed, so block_count is 0 and the plain acknowledgement frame is built.
        ac_ack_info info{};
        struct Case {
            const char* name;
            std::function<int()> op;
            int expected;
        } cases[] = {
            {"handshake", [&] { return ac_send_handshake(&c.acp, 1, rec, 3); }, AC_ERR_HANDSHAKE_WRITE},
            {"keep-alive", [&] { return ac_send_keepalive(&c.acp, 1); }, AC_ERR_SHORT_WRITE},
            {"stream data", [&] { return ac_send_stream_data(&c.acp, 1, rec, 3); }, AC_ERR_SHORT_WRITE},
            {"frame process information",
             [&] { return ac_send_frame_process_info(&c.acp, &ch, 1, rec, 3, 101); }, AC_ERR_HANDSHAKE_WRITE},
            {"acknowledgement", [&] { return ac_send_ack_frame(&c.acp, 1, &info); }, AC_ERR_SHORT_WRITE},
        };
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            // One byte is short for each of these frames. For stream data the header write uses up
            // the forced result, and the call returns before the data write.
            c.forcedResults = {1};
            EXPECT_EQ(tc.op(), tc.expected);
            c.forcedResults = {-12032};
            EXPECT_EQ(tc.op(), -12032);  // an output error is returned unchanged
        }
        c.forcedResults.clear();
        EXPECT_EQ(ac_send_handshake(&c.acp, 1, rec, 3), 3);
        EXPECT_EQ(ac_send_keepalive(&c.acp, 1), 8);
    });
}

TEST_F(AcSend, FrameProcessInformationOnlyForItsFrameTypeAndPeer) {
    onIo([&] {
        const uint8_t rec[4] = {9, 9, 9, 9};
        const uint16_t chs[2] = {1, 2};
        EXPECT_EQ(ac_send_frame_process_info(&c.acp, chs, 2, rec, 4, 101), 4);  // peer not version 4 yet
        upstreamOn();                                                           // version 3
        EXPECT_EQ(ac_send_frame_process_info(&c.acp, chs, 2, rec, 4, 101), 4);
        EXPECT_TRUE(c.writes.empty());
        // A further handshake with version 4 on the same channel turns the feature on; from here
        // only the frame type decides.
        ASSERT_EQ(c.input(1, actest::peerHandshake(0, 4)), 15);
        EXPECT_EQ(ac_send_frame_process_info(&c.acp, chs, 2, rec, 4, 100), 4);
        EXPECT_TRUE(c.writes.empty());
        EXPECT_EQ(ac_send_frame_process_info(&c.acp, chs, 2, rec, 4, 101), 4);
        ASSERT_EQ(c.writes.size(), 2u);
        // 4 payload bytes behind 11 bytes of header.
        EXPECT_EQ(c.writes[0].second.size(), 15u);
        EXPECT_EQ(c.writes[1].first, 2);
    });
}

TEST_F(AcSend, TheUpstreamStoreIsBounded) {
    onIo([&] {
        upstreamOn();
        for (uint32_t i = 0; i < kAcMaxSendQueueFrames; ++i) ASSERT_EQ(send({1}, 1), 1);
        const size_t writes = c.writes.size();
        EXPECT_EQ(send({1}, 1), AC_ERR_SEND_QUEUE_FULL);
        EXPECT_EQ(c.writes.size(), writes);  // refused before anything is written
        // The gid of the newest stored frame; acknowledging it alone empties the whole queue.
        const uint16_t lastGid = static_cast<uint16_t>(100 + kAcMaxSendQueueFrames - 1);
        ASSERT_EQ(c.input(1, actest::ackFrame(lastGid, 0)), 4);
        EXPECT_EQ(c.acp.send_queue_len, 0u);

        // Bytes: 3 frames of 10 MiB fit in 32 MiB, a fourth does not.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(send({1}, 10u << 20), 10 << 20);
        EXPECT_EQ(send({1}, 10u << 20), AC_ERR_SEND_QUEUE_FULL);
        // The refused send left the byte total unchanged, so the room below the limit is still
        // there.
        EXPECT_EQ(send({1}, 1000), 1000);  // a small one still fits
    });
}

}  // namespace
