/*
 * Feeds hand-built frames to ac_input and judges the outcome by the count or error returned, the
 * groups fetched afterwards, and the counters and queue lengths in the control block. A Core from
 * the test support holds that block together with what its callbacks recorded, such as writes,
 * round trips and log lines. Channels have to be added before input, and a handshake usually goes
 * first because it names the first group id to deliver. Fetching drains the core, so the order of
 * inputs and fetches is part of what a test checks. Work on a bound core is wrapped in onIo, since
 * the block belongs to the input/output thread; the last test shows the effect of leaving that
 * thread and how a block is unbound.
 */
#include "brisel-sdk/session/acp/ac_recv.h"

#include "brisel-sdk/session/acp/ac_test_support.h"

#include "brisel-sdk/base/thread_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using actest::Bytes;
using actest::Core;
using actest::onIo;

// Fixture for tests that follow one stream through a single core. gtest builds a new fixture
// object per test, so no group ids, counters or half-read frames carry over. Tests that loop over
// cases make their own Core instead, because a core takes its first group id from one handshake
// only.
class AcRecv : public ::testing::Test {
protected:
    // Channels 1 to 3 exist from here on; the tests use number 9 as a channel that was not added
    // and expect AC_ERR_NO_SESSION for it.
    void SetUp() override {
        onIo([&] { c.addChannels({1, 2, 3}); });
    }
    // Feeds the bytes in reads of the given sizes (the last size repeats).
    int feed(uint16_t ch, const Bytes& b, std::vector<size_t> cuts) {
        size_t pos = 0, k = 0;
        while (pos < b.size()) {
            // The index stops at the last entry and the size at the bytes left: cuts {1, 1, 3, 2}
            // on 10 bytes give reads of 1, 1, 3, 2, 2 and 1. The list must hold at least one size,
            // and its last size must not be 0, or pos would stop advancing and the loop would not
            // end.
            size_t n = std::min(cuts[std::min(k++, cuts.size() - 1)], b.size() - pos);
            int r = ac_input(&c.acp, ch, b.data() + pos, static_cast<uint32_t>(n));
            // An error or a short count ends the feed and is returned unchanged, so a caller that
            // expects the full length sees the result of the read that failed.
            if (r != static_cast<int>(n)) return r;
            pos += n;
        }
        return static_cast<int>(b.size());
    }
    Core c;
};

// Checks both ways in which reads and frames can disagree: one frame spread over several reads,
// and several frames in one read. Acknowledgements suit this because their effect shows at once in
// send_queue_len.
TEST_F(AcRecv, FramesAreCutByTheirHeadersWhateverTheReads) {
    onIo([&] {
        // A 4-byte acknowledgement in reads of 1, 2 and 1 byte is handled once, at the last byte.
        c.acp.init_gid = c.acp.next_up_gid = 10;
        ASSERT_EQ(c.input(1, actest::peerHandshake(0, 3)), 15);
        const uint16_t ch = 1;
        // The three one-byte sends take ids 10, 11 and 12 from next_up_gid. The user id field
        // merely serves as a readable byte to send.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ac_send_upstream_data(&c.acp, &ch, 1, &c.acp.userId[0], 1), 1);
        const Bytes ack = actest::ackFrame(10, 0);
        EXPECT_EQ(ac_input(&c.acp, 2, ack.data(), 1), 1);
        EXPECT_EQ(ac_input(&c.acp, 2, ack.data() + 1, 2), 2);
        // Three of the four bytes are in by now and nothing may have been acted on yet, so the
        // queue still holds all three sends.
        EXPECT_EQ(c.acp.send_queue_len, 3u);
        EXPECT_EQ(ac_input(&c.acp, 2, ack.data() + 3, 1), 1);
        EXPECT_EQ(c.acp.send_queue_len, 2u);
        // Bytes left in the cache would be put in front of the next read on this channel and shift
        // its frame boundaries.
        EXPECT_EQ(ac_find_session(&c.acp, 2)->input_cache_len, 0);

        // Three acknowledgements in one 12-byte read are three frames.
        Bytes three = actest::ackFrame(9, 0);
        actest::append(three, actest::ackFrame(11, 0));
        actest::append(three, actest::ackFrame(12, 0));
        // Id 9 lies before the first id sent, so that frame is consumed without removing anything;
        // 11 and 12 empty the queue. The three round-trip samples therefore belong to 10, 11 and
        // 12, and the acknowledgement of 9 adds none.
        EXPECT_EQ(c.input(3, three), 12);
        EXPECT_EQ(c.acp.send_queue_len, 0u);
        EXPECT_EQ(c.segmentRtts.size(), 3u);
    });
}

// A group is shared by the channels, whereas the position inside a frame belongs to one channel.
// The test mixes the two: sections out of order, then two channels part-way through the same
// section.
TEST_F(AcRecv, SectionsAssembleFromAnyOrderAndAnyChannel) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(40)), 15);
        // 33768 bytes make two sections of 16384 and a last one of 1000. The short last section is
        // sent first, so its place, 2 x 16384 = 32768, has to come from the header and not from
        // what has arrived before.
        const Bytes group = actest::groupBytes(40, 2 * 16384 + 1000);
        const Bytes s2 = actest::sectionFrame(40, group, 0, 2), s0 = actest::sectionFrame(40, group, 0, 0),
                    s1 = actest::sectionFrame(40, group, 0, 1);
        EXPECT_EQ(c.input(1, s2), static_cast<int>(s2.size()));
        EXPECT_EQ(c.input(2, s0), static_cast<int>(s0.size()));
        // Two of three sections are in; an incomplete group must not be handed out.
        EXPECT_TRUE(c.fetchAll().empty());
        // Sections 2, 0, 1 land at offsets 2 x size, 0 and size: the delivered group
        // equals the original. Section 1 arrives on channels 1 and 3 at once.
        const size_t half = s1.size() / 2;
        EXPECT_EQ(feed(1, Bytes(s1.begin(), s1.begin() + half), {half}), static_cast<int>(half));
        // Channel 3 begins its own copy from the first byte while channel 1 stands in the middle
        // of the same section. Channel 3 then finishes first, in 7-byte reads, and so completes
        // the group.
        EXPECT_EQ(feed(3, Bytes(s1.begin(), s1.begin() + half), {half}), static_cast<int>(half));
        EXPECT_EQ(feed(3, Bytes(s1.begin() + half, s1.end()), {7}), static_cast<int>(s1.size() - half));
        const auto got = c.fetchAll();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], group);
        // The channel that completed the group is recorded, not the one that began it or the one
        // with the other copy still under way.
        EXPECT_EQ(c.acp.last_data_channel, 3);
        // The other copy of section 1 goes on after the group was delivered, without writing.
        EXPECT_EQ(feed(1, Bytes(s1.begin() + half, s1.end()), {5}), static_cast<int>(s1.size() - half));
        // And a whole repeat later is skipped and counted late.
        const uint32_t late = c.acp.late_segments;
        EXPECT_EQ(c.input(2, s0), static_cast<int>(s0.size()));
        // Compared with a count taken just before, because the copy abandoned on channel 1 may
        // have been counted as late as well.
        EXPECT_EQ(c.acp.late_segments, late + 1);
        EXPECT_TRUE(c.fetchAll().empty());
        // Duplicates are late, not bad: bad_segments is kept for segments that disagree with their
        // group's geometry.
        EXPECT_EQ(c.acp.bad_segments, 0u);
    });
}

// Follows a group that arrives ahead of its turn through both queues: it waits in the out-of-order
// queue and moves to the receive queue once the id before it is complete.
TEST_F(AcRecv, OutOfOrderGroupsWaitForTheMissingOne) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(7)), 15);
        const Bytes g8 = actest::groupBytes(8, 20000), g7 = actest::groupBytes(7, 30);
        EXPECT_EQ(c.input(2, actest::largeFrame(8, g8)), static_cast<int>(12 + g8.size()));
        EXPECT_EQ(c.acp.ofo_queue_len, 1u);
        // The next id stays at 7 although 8 is complete, since delivery is in order of id.
        EXPECT_EQ(c.acp.nxt_gid, 7);
        EXPECT_TRUE(c.fetchAll().empty());
        EXPECT_EQ(c.input(1, actest::tinyFrame(7, g7)), static_cast<int>(6 + g7.size()));
        EXPECT_EQ(c.acp.ofo_queue_len, 0u);
        EXPECT_EQ(c.acp.recv_queue_len, 2u);
        // Completing 7 also releases the waiting 8, so the next id jumps from 7 to 9 in one input
        // and both groups can be fetched.
        EXPECT_EQ(c.acp.nxt_gid, 9);
        EXPECT_EQ(c.fetchAll(), (std::vector<Bytes>{g7, g8}));
        // A large frame for a delivered group is skipped to its end and counted late.
        EXPECT_EQ(feed(3, actest::largeFrame(8, g8), {100, 3000}), static_cast<int>(12 + g8.size()));
        EXPECT_EQ(c.acp.late_segments, 1u);
        EXPECT_TRUE(c.fetchAll().empty());
    });
}

// Group ids are 16-bit and wrap, so order has to be judged by distance and not by plain
// comparison. Starting at 65535 the four groups are 65535, 0, 1 and 2; starting at 32767 they
// cross the middle of the range, where a signed reading changes sign.
TEST_F(AcRecv, FirstGroupIdAnywhereIn16Bits) {
    onIo([&] {
        for (uint16_t first :
             {uint16_t{0}, uint16_t{32767}, uint16_t{32768}, uint16_t{40000}, uint16_t{65535}}) {
            SCOPED_TRACE(first);
            Core k;
            k.addChannels({1});
            ASSERT_EQ(k.input(1, actest::peerHandshake(first)), 15);
            std::vector<Bytes> sent;
            Bytes stream;
            for (int i = 0; i < 4; ++i) {
                const uint16_t gid = static_cast<uint16_t>(first + i);
                // The second group is 40000 bytes, sent as sections of 16384, 16384 and 7232; the
                // others are tiny frames of 100, 102 and 103 bytes. Both kinds of assembly thus
                // meet the wrap.
                sent.push_back(actest::groupBytes(gid, i == 1 ? 40000 : 100 + i));
                if (i == 1) {
                    for (uint8_t sid = 0; sid < 3; ++sid)
                        actest::append(stream, actest::sectionFrame(gid, sent[1], 0, sid));
                } else {
                    actest::append(stream, actest::tinyFrame(gid, sent.back()));
                }
            }
            ASSERT_EQ(k.input(1, stream), static_cast<int>(stream.size()));
            EXPECT_EQ(k.fetchAll(), sent);
            // finish_gid is one past the last group finished and ack.gid is that last group. For a
            // first id of 65535 they end at 3 and 2, which is why the expected sums are cast back
            // to 16 bits.
            EXPECT_EQ(k.acp.frame.finish_gid, static_cast<uint16_t>(first + 4));
            EXPECT_EQ(k.acp.ack.gid, static_cast<uint16_t>(first + 3));
        }
    });
}

// A peer may list its options in any order, with an unknown one among them. Each ordering must
// leave the same user id, first group id and switches, whether or not a payload follows the
// options.
TEST_F(AcRecv, HandshakeOptionsInEveryOrderGiveTheSameState) {
    onIo([&] {
        const Bytes userId{'p', 'l', 'a', 'y', 'e', 'r', '-', '7'};
        std::vector<actest::Option> options = {
            {AC_OPT_USER_ID, userId},
            actest::initGidOption(0xBEEF),
            {AC_OPT_SESSION_TIME, {0, 0, 1, 0}},
            {AC_OPT_SESSION_TYPE, {4}},
            {0x33, {1, 2, 3}},  // an option this side does not know
        };
        // next_permutation visits all orderings only when it starts from the sorted one. The
        // comparison looks at the type alone, so the types in this list must stay distinct.
        std::sort(options.begin(), options.end(),
                  [](const auto& a, const auto& b) { return a.type < b.type; });
        int orders = 0;
        do {
            for (uint16_t mode : {uint16_t{1}, uint16_t{3}}) {
                Core k;
                k.addChannels({4});
                // Mode 1 carries options and no payload, so an empty payload is also the expected
                // result of the fetch below; mode 3 carries both.
                const Bytes payload = mode == 3 ? Bytes{0xFC, 0xCF, 2, 0, 0, 0, 0, 1} : Bytes{};
                const Bytes f = actest::handshakeFrame(4, 9, mode, options, payload);
                ASSERT_EQ(k.input(4, f), static_cast<int>(f.size()));
                EXPECT_EQ(Bytes(k.acp.userId, k.acp.userId + k.acp.userId_len), userId);
                EXPECT_EQ(k.acp.nxt_gid, 0xBEEF);
                EXPECT_EQ(k.acp.frame.finish_gid, 0xBEEF);
                // Nothing has been received yet, so the acknowledgement id starts one before the
                // first group: 0xBEEF - 1 = 0xBEEE.
                EXPECT_EQ(k.acp.ack.gid, 0xBEEE);
                EXPECT_EQ(k.acp.afr_enable, 1);
                EXPECT_EQ(k.fetchHandshake(4), payload);
                EXPECT_EQ(ac_find_session(&k.acp, 4)->handshaking, 0);
            }
            ++orders;
        } while (std::next_permutation(options.begin(), options.end(),
                                       [](const auto& a, const auto& b) { return a.type < b.type; }));
        // Five distinct types give 5! = 120 orderings. A smaller count would mean two options
        // share a type or the list was not sorted first; adding an option changes this number.
        EXPECT_EQ(orders, 120);
    });
}

// Two channels each bring a handshake. Group ids are shared by the channels, so a second first id
// must not move a stream that is already numbered, while the version in the later handshake still
// counts.
TEST_F(AcRecv, OnlyTheFirstOptionBlockCountsButEveryVersionSetsTheSwitches) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(100, 4)), 15);
        ASSERT_EQ(c.input(2, actest::peerHandshake(200, 1)), 15);
        // The first id stays 100 and the 200 from channel 2 is ignored, yet ack_enable below reads
        // 0 after the version 1 handshake.
        EXPECT_EQ(c.acp.nxt_gid, 100);
        EXPECT_EQ(c.acp.ack_enable, 0);
        EXPECT_EQ(c.acp.multi_channel_upstream, 1);
        EXPECT_EQ(c.acp.afr_enable, 1);
    });
}

// Without an option block the first group id stays 0, which is why the tiny frame appended to the
// handshake is group 0. The small, uneven reads put cuts inside the header, the payload length and
// the payload.
TEST_F(AcRecv, HandshakePayloadArrivesInPiecesAndIsFetchedPerChannel) {
    onIo([&] {
        const Bytes reply{0xFC, 0xCF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
        Bytes stream = actest::handshakeFrame(4, 1, 2, {}, reply);
        actest::append(stream, actest::tinyFrame(0, {1, 2, 3}));
        ASSERT_EQ(feed(2, stream, {1, 1, 3, 2}), static_cast<int>(stream.size()));
        EXPECT_TRUE(c.fetchHandshake(1).empty());
        EXPECT_EQ(c.fetchHandshake(2), reply);
        // The payload is handed out once; a second fetch on the same channel finds nothing.
        EXPECT_TRUE(c.fetchHandshake(2).empty());
        EXPECT_EQ(c.fetchAll(), (std::vector<Bytes>{{1, 2, 3}}));
        uint8_t* p = nullptr;
        EXPECT_EQ(ac_handshake_recv(&c.acp, 9, &p), AC_ERR_NO_SESSION);

        // Mode 0 drops the rest of the input.
        Bytes dropped = actest::handshakeFrame(4, 1, 0, {}, {});
        // Cut to the 6 header bytes, so the tiny frame follows the mode field directly. It carries
        // id 1, the next one due after group 0; had its bytes been parsed, the fetch below would
        // return it.
        dropped.resize(6);
        actest::append(dropped, actest::tinyFrame(1, {9}));
        EXPECT_EQ(c.input(3, dropped), static_cast<int>(dropped.size()));
        EXPECT_TRUE(c.fetchAll().empty());
    });
}

// Channel 2 stops inside a frame, channel 1 delivers the same group whole, and channel 2 then goes
// on. Its remaining bytes must be consumed without touching the buffer, which no longer belongs to
// the core.
TEST_F(AcRecv, ACopyUnderWayStopsWritingWhenItsGroupIsDelivered) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(5)), 15);
        // A mode-0 handshake leaves channel 2 handshaking; that must not let its
        // data copies write into groups that are gone.
        Bytes mode0 = actest::handshakeFrame(4, 2, 0, {}, {});
        mode0.resize(6);
        ASSERT_EQ(c.input(2, mode0), 6);
        // Makes sure the state under test really holds; without it the rest would pass on an
        // ordinary channel and prove less.
        ASSERT_EQ(ac_find_session(&c.acp, 2)->handshaking, 1);
        const Bytes g = actest::groupBytes(5, 20000);
        const Bytes f = actest::largeFrame(5, g);
        // The head is the 12-byte header and 4988 bytes of the group, so channel 2 already has a
        // write position in the buffer. The tail is the other 15012 bytes.
        const Bytes head(f.begin(), f.begin() + 5000), tail(f.begin() + 5000, f.end());
        ASSERT_EQ(c.input(2, head), 5000);
        ASSERT_EQ(c.input(1, f), static_cast<int>(f.size()));
        EXPECT_EQ(c.fetchAll(), (std::vector<Bytes>{g}));  // the buffer is handed out and freed
        ASSERT_EQ(c.input(2, tail), static_cast<int>(tail.size()));
        EXPECT_EQ(c.acp.late_segments, 1u);
        EXPECT_TRUE(c.fetchAll().empty());
        ASSERT_EQ(c.input(2, actest::tinyFrame(6, {6})), 7);  // the channel is back on frame boundaries
        EXPECT_EQ(c.fetchAll(), (std::vector<Bytes>{{6}}));
    });
}

TEST_F(AcRecv, KeepAlivePingIsAnsweredAndPongGivesTheRoundTrip) {
    onIo([&] {
        EXPECT_EQ(c.input(2, actest::pingFrame(5, 0x0777, 1234)), 8);
        ASSERT_EQ(c.writes.size(), 1u);
        EXPECT_EQ(c.writes[0].first, 2);
        // The second byte is the ping's id 5 with the top bit set, which marks a pong, and the
        // last four bytes return the timestamp 1234 as 0x04D2. The two bytes between hold 2, the
        // number of the answering channel, and not the ping's 0x0777.
        EXPECT_EQ(c.writes[0].second, (Bytes{0x02, 0x85, 0x00, 0x02, 0x00, 0x00, 0x04, 0xD2}));

        // The output takes 3 of the pong's 8 bytes. A short write becomes AC_ERR_PONG_WRITE,
        // whereas the negative result tried next comes back from ac_input unchanged.
        c.forcedResults = {3};
        EXPECT_EQ(c.input(2, actest::pingFrame(6, 2, 0)), AC_ERR_PONG_WRITE);
        c.forcedResults = {-5};
        EXPECT_EQ(c.input(2, actest::pingFrame(6, 2, 0)), -5);

        // Our own ping comes back as a pong 37 ms later.
        ASSERT_EQ(ac_send_keepalive(&c.acp, 3), 8);
        Bytes pong = c.writes.back().second;
        // Setting the pong bit and leaving the rest alone imitates a peer that returns our
        // timestamp. The round trip is the clock now less that timestamp, hence moving the clock
        // by 37 gives 37.
        pong[1] |= 0x80;
        c.nowMs += 37;
        EXPECT_EQ(c.input(3, pong), 8);
        ASSERT_EQ(c.keepaliveRtts.size(), 1u);
        EXPECT_EQ(c.keepaliveRtts[0], std::make_pair(uint16_t{3}, uint16_t{37}));
        EXPECT_EQ(ac_find_session(&c.acp, 3)->keepalive_rtt, 37);
    });
}

// Each handshake mode and each keep-alive kind traces its own texts, with
// the header's fields.
TEST(AcRecvTrace, HandshakesAndKeepAlivesTraceTheirFields) {
    // One type byte, two length bytes and the two characters make the 5 bytes that the tlvlen
    // texts report.
    const actest::Option userId{AC_OPT_USER_ID, {'a', 'b'}};  // 5 option bytes
    Bytes pong = actest::pingFrame(4, 0x0102, 0);
    pong[1] |= 0x80;
    // The first number in the handshake texts is the length of the frame up to its payload: 6
    // header bytes + 4 length bytes + 5 option bytes = 15 for options only, 6 + 4 = 10 for payload
    // only, and 6 + 4 + 5 + 4 = 19 for both. In the keep-alive texts 0x0777 prints as 1911 and
    // 0x0102 as 258, and the pong's id is shown as 4, without its top bit.
    const struct {
        const char* name;
        Bytes frame;
        std::vector<std::string> texts;
    } cases[] = {
        {"options only",
         actest::handshakeFrame(4, 1, 1, {userId}, {}),
         {"[acp][deal_single_handshake_tlv]into deal_single_handshake_tlv 15",
          "[acp][deal_single_handshake_tlv]tlvlen 5"}},
        {"payload only",
         actest::handshakeFrame(4, 1, 2, {}, {1, 2, 3}),
         {"[acp] into deal_single_handshake_payload 10", "[acp] payloadlen 3"}},
        {"options and payload",
         actest::handshakeFrame(4, 1, 3, {userId}, {1, 2, 3}),
         {"[acp][deal_handshake_tlv]into deal_handshake_tlv 19", "[acp][deal_handshake_tlv]tlvlen 5",
          "[acp][into_real_handshake_deal]into real handkshake deal",
          "[acp][into_real_handshake_deal]payloadlen 3"}},
        {"ping",
         actest::pingFrame(5, 0x0777, 1234),
         {"[acp] get keepalive packet id 5", "[acp] hdr->flag333 0", "[acp] hdr->flag444 1911",
          "[acp] get keepalive type ping", "[acp] get keepalive send time stamp 1234",
          "into into_keepalive_ping_deal"}},
        {"pong",
         pong,
         {"[acp] get keepalive packet id 4", "[acp] hdr->flag333 1", "[acp] hdr->flag444 258",
          "[acp] get keepalive type pong", "into into_keepalive_pong_deal"}},
    };
    onIo([&] {
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.name);
            Core c;
            c.addChannels({1});
            // Has to come before the input, since the lines looked for are written while the frame
            // is handled.
            ac_set_log_level(&c.acp, AC_LOG_TRACE);
            ASSERT_EQ(c.input(1, tc.frame), static_cast<int>(tc.frame.size()));
            // A stored line is the level, a space and the text, and 1 is the trace level. Whole
            // lines are compared and must occur exactly once, so a reworded, missing or repeated
            // line fails.
            for (const std::string& text : tc.texts)
                EXPECT_EQ(std::count(c.logs.begin(), c.logs.end(), "1 " + text), 1) << text;
        }
    });
}

// A thousand groups in a single read, with ids that wrap on the way: i = 536 gives 65000 + 536 =
// 65536, that is id 0, and the last id is 463.
TEST_F(AcRecv, ABurstOfSmallGroupsInOneReadIsDelivered) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(65000)), 15);
        std::vector<Bytes> sent;
        Bytes stream;
        for (int i = 0; i < 1000; ++i) {
            const uint16_t gid = static_cast<uint16_t>(65000 + i);
            sent.push_back(actest::groupBytes(gid, 1 + i % 50));
            actest::append(stream, actest::tinyFrame(gid, sent.back(), AC_DATA_DROP));
        }
        ASSERT_EQ(c.input(2, stream), static_cast<int>(stream.size()));
        EXPECT_EQ(c.fetchAll(), sent);
        // The kind AC_DATA_DROP is counted per group but does not keep the group from being
        // delivered, as the fetch above shows.
        EXPECT_EQ(c.acp.drop_count, 1000u);
    });
}

// Groups past a missing one wait, as many as a sender may have outstanding
// (not a few hundred): they came over reliable channels and never come again.
// Past the bound a group that would only wait as well is refused, but the
// missing group is always taken, and with it everything is delivered in order.
TEST_F(AcRecv, GroupsWaitPastAGapAndTheGroupThatFillsItIsAlwaysTaken) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        std::vector<Bytes> sent;
        // Builds a group's frame and keeps its bytes at index gid. This works as the first id is 0
        // and the ids here do not wrap. The entry for group 0 stays empty until it is built near
        // the end.
        auto group = [&](uint16_t gid) {
            if (sent.size() <= gid) sent.resize(gid + 1u);
            sent[gid] = actest::groupBytes(gid, 1 + gid % 50);
            return actest::tinyFrame(gid, sent[gid]);
        };
        // Group 0 is late; 1 to the bound come meanwhile, in reads of 64 groups.
        for (uint32_t from = 1; from <= kAcMaxQueuedGroups; from += 64) {
            Bytes stream;
            for (uint32_t gid = from; gid < from + 64 && gid <= kAcMaxQueuedGroups; ++gid)
                actest::append(stream, group(static_cast<uint16_t>(gid)));
            ASSERT_EQ(c.input(2, stream), static_cast<int>(stream.size())) << "from gid " << from;
        }
        EXPECT_EQ(c.acp.ofo_queue_len, kAcMaxQueuedGroups);
        EXPECT_TRUE(c.fetchAll().empty());
        // One more past them is refused, nothing of it consumed.
        const uint16_t past = static_cast<uint16_t>(kAcMaxQueuedGroups + 1);
        const Bytes pastFrame = group(past);
        EXPECT_EQ(c.input(2, pastFrame), AC_ERR_QUEUE_TOO_LONG);
        // The refusal leaves the waiting groups as they were, and the same frame can be given
        // again from its first byte once there is room.
        EXPECT_EQ(c.acp.ofo_queue_len, kAcMaxQueuedGroups);
        // Frames that begin no group are taken, and so is the missing group.
        EXPECT_EQ(c.input(3, actest::ackFrame(1, 0)), 4);
        const Bytes first = group(0);
        // The ping stands in front of the missing group in one read, so a full queue must stop
        // neither the keep-alive nor the frame behind it.
        Bytes late = actest::pingFrame(1, 3, 77);
        actest::append(late, first);
        ASSERT_EQ(c.input(3, late), static_cast<int>(late.size()));
        // Building the refused group stored it as the last entry of sent, although the core did
        // not take it; it has to be left out of the comparison.
        std::vector<Bytes> upToPast(sent.begin(), sent.end() - 1);
        EXPECT_EQ(c.fetchAll(), upToPast);
        // With room again the refused group is taken.
        ASSERT_EQ(c.input(2, pastFrame), static_cast<int>(pastFrame.size()));
        EXPECT_EQ(c.fetchAll(), std::vector<Bytes>{sent.back()});
        EXPECT_EQ(c.acp.recv_queue_len + c.acp.ofo_queue_len, 0u);
    });
}

// The bytes that wait are bounded too; the missing group is taken past that
// bound as well. Large headers alone begin their groups (the buffers are
// allocated whole and stay untouched).
TEST_F(AcRecv, BytesWaitingPastAGapAreBoundedAndTheGroupThatFillsItIsTaken) {
    onIo([&] {
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        // The number of groups of the greatest length that fit under the byte bound, so one more
        // of that length exceeds it.
        constexpr uint16_t kFull = static_cast<uint16_t>(kAcMaxQueuedBytes / kAcMaxGroupLength);
        // One channel per group under way: a channel carries one segment at a time.
        for (uint16_t gid = 1; gid <= kFull; ++gid) {
            // Numbers start at 101 and must stay below 200, since channels 200 and 201 are added
            // later for other frames; kFull therefore has to be less than 100.
            const uint16_t ch = static_cast<uint16_t>(100 + gid);
            c.addChannels({ch});
            ASSERT_EQ(c.input(ch, actest::largeHeader(gid, kAcMaxGroupLength)), 12) << "gid " << gid;
        }
        c.addChannels({200, 201});
        const uint16_t next = static_cast<uint16_t>(kFull + 1);
        // The refused header must not leave channel 200 inside a frame, as the next input on it is
        // read as the start of a new one.
        EXPECT_EQ(c.input(200, actest::largeHeader(next, kAcMaxGroupLength)), AC_ERR_QUEUE_TOO_LONG);
        // A short one still fits.
        EXPECT_EQ(c.input(200, actest::tinyFrame(next, {7})), 7);
        // Group 0 is the one the others wait for, so it is taken at full length although the byte
        // bound is already used up.
        EXPECT_EQ(c.input(201, actest::largeHeader(0, kAcMaxGroupLength)), 12);
        EXPECT_EQ(c.acp.recv_queue_len + c.acp.ofo_queue_len, kFull + 2u);
        // The allowance is the byte bound, one more full group for the one that fills the gap, and
        // 1 MiB for everything else the core allocates.
        EXPECT_LE(c.peakBytes, kAcMaxQueuedBytes + kAcMaxGroupLength + 1024 * 1024);
    });
}

TEST_F(AcRecv, InputRefusals) {
    onIo([&] {
        const Bytes ack = actest::ackFrame(1, 0);
        EXPECT_EQ(ac_input(&c.acp, 1, ack.data(), 0), 0);
        EXPECT_EQ(ac_input(&c.acp, 1, nullptr, 4), AC_ERR_PARAM);
        EXPECT_EQ(ac_input(nullptr, 1, ack.data(), 4), AC_ERR_PARAM);
        // The buffer holds 4 bytes, so the length has to be refused before any of it is read.
        EXPECT_EQ(ac_input(&c.acp, 1, ack.data(), kAcMaxInput + 1), AC_ERR_PARAM);
        EXPECT_EQ(ac_input(&c.acp, 9, ack.data(), 4), AC_ERR_NO_SESSION);
        for (uint8_t type : {0x03, 0x06, 0x84, 0x00, 0xFF})
            EXPECT_EQ(c.input(1, Bytes{type, 0, 0, 0}), AC_ERR_FRAME_TYPE);
    });
}

// Peer frames that break the rules: each gives its code (or is skipped and
// counted), and memory stays bounded.
TEST_F(AcRecv, HostileFrames) {
    onIo([&] {
        // One frame sequence with its expected outcome, fed to a fresh core whose handshake set
        // the first group id to 3. The frames come from a function so that a case can build on the
        // helpers declared below.
        struct Case {
            const char* name;
            std::function<Bytes()> frames;
            int result;        // of the last input; 0: the whole length
            uint32_t bad;      // segments skipped as not fitting their group
            size_t delivered;  // groups delivered afterwards
        };
        const Bytes group = actest::groupBytes(3, 3 * 16384);
        // Puts a valid section 0 in front, so that group 3 is known with its geometry (three
        // sections of 16384) before the frame under test arrives. Group 3 stays incomplete in
        // these cases, hence 0 delivered.
        auto withFirst = [&](Bytes more) {
            Bytes b = actest::sectionFrame(3, group, 0, 0);
            actest::append(b, more);
            return b;
        };
        const Case cases[] = {
            {"section beyond the group count",
             [&] {
                 // Index 5 while the last index is 2. The 16384 bytes behind the header are still
                 // consumed, which keeps the channel on frame boundaries.
                 Bytes f = actest::sectionHeader(3, 5, 2, 16384, 0, AC_DATA_CONTROL, 0x00);
                 f.resize(f.size() + 16384, 0xEE);
                 return withFirst(f);
             },
             0, 1, 0},
            {"known group, other section size",
             [&] {
                 // 32768 + 16384 = 49152 equals 3 x 16384, so the total agrees with the known
                 // group and the section size alone gives the frame away.
                 Bytes f = actest::sectionHeader(3, 1, 1, 16384, 1, AC_DATA_CONTROL, 0x08);  // 2 x 32 KiB
                 f.resize(f.size() + 16384, 0xEE);
                 return withFirst(f);
             },
             0, 1, 0},
            {"known group, other total length",
             [&] {
                 // This header implies 2 x 16384 + 100 = 32868 bytes where the known group has
                 // 49152.
                 Bytes f = actest::sectionHeader(3, 2, 2, 100, 0, AC_DATA_CONTROL, 0x08);
                 f.resize(f.size() + 100, 0xEE);
                 return withFirst(f);
             },
             0, 1, 0},
            {"known group, other kind",
             [&] { return withFirst(actest::sectionFrame(3, group, 0, 1, AC_DATA_IDR)); }, 0, 1, 0},
            {"known section group, then a tiny frame for it",
             [&] { return withFirst(actest::tinyFrame(3, Bytes(100, 0xEE))); }, 0, 1, 0},
            {"last section marked as first",
             [] {
                 // The index says last and the mark says first. The bytes to skip follow the mark:
                 // a full section of 16384, not the 10 given for the last one.
                 Bytes f = actest::sectionHeader(3, 1, 1, 10, 0, AC_DATA_CONTROL, 0x04);
                 f.resize(f.size() + 16384, 0xEE);
                 return f;
             },
             0, 1, 0},
            {"section position first and last at once",
             [] {
                 // With both marks set the length of the last section applies, so 10 bytes are
                 // skipped.
                 Bytes f = actest::sectionHeader(3, 0, 0, 10, 0, AC_DATA_CONTROL, 0x0C);
                 f.resize(f.size() + 10, 0xEE);
                 return f;
             },
             0, 1, 0},
            {"large length 2^40", [] { return actest::largeHeader(3, uint64_t{1} << 40); },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"large length one past the group limit",
             [] { return actest::largeHeader(3, kAcMaxGroupLength + 1); }, AC_ERR_FRAME_LENGTH, 0, 0},
            {"sections adding up past the group limit",
             [] { return actest::sectionHeader(3, 0, 200, 100, 3, AC_DATA_CONTROL, 0x04); },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"handshake option block 2^31",
             [] {
                 Bytes f = actest::handshakeFrame(4, 1, 1, {}, {});
                 // Byte 6 is the high byte of the four-byte length after the 6-byte header, so
                 // 0x80 there claims 2^31 bytes.
                 f[6] = 0x80;
                 return f;
             },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"handshake payload 2^31",
             [] {
                 Bytes f = actest::handshakeFrame(4, 1, 2, {}, {});
                 f[6] = 0x80;
                 return f;
             },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"handshake option and payload block, payload 2^31",
             [] {
                 Bytes f = actest::handshakeFrame(4, 1, 3, {actest::initGidOption(3)}, {});
                 // With an empty payload its length field is the last four bytes of the frame, and
                 // this sets the high one.
                 f[f.size() - 4] = 0x80;
                 return f;
             },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"handshake option passing the end of its block",
             [] {
                 Bytes f = actest::handshakeFrame(4, 1, 1, {{AC_OPT_USER_ID, Bytes(8, 'u')}}, {});
                 // The option begins at byte 10 with its type, and bytes 11 and 12 are the length
                 // of its value.
                 f[12] = 9;  // the value claims 9 bytes, the block holds 8
                 return f;
             },
             AC_ERR_FRAME_LENGTH, 0, 0},
            {"a 40-byte user id is cut to its field",
             [] {
                 // Cutting the stored id must not shorten the step to the next option: all 40
                 // bytes have to be passed to reach the group id behind them.
                 Bytes f = actest::handshakeFrame(
                     4, 1, 1, {{AC_OPT_USER_ID, Bytes(40, 'u')}, actest::initGidOption(3)}, {});
                 actest::append(f, actest::tinyFrame(3, {7, 7, 7}));
                 return f;
             },
             0, 0, 1},
            {"a 3-byte tiny group is delivered and its log line reads no further",
             [] {
                 Bytes f = actest::tinyFrame(3, {1, 1, 1});
                 actest::append(f, actest::tinyFrame(4, Bytes(12, 0)));
                 actest::append(f, actest::tinyFrame(5, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
                 return f;
             },
             0, 0, 3},
            {"an empty group moves the stream on",
             [] {
                 // Group 3 has no bytes. It takes its turn in the order, so group 4 can follow,
                 // but the fetch returns group 4 alone, hence 1 delivered.
                 Bytes f = actest::tinyFrame(3, {});
                 actest::append(f, actest::tinyFrame(4, {4}));
                 return f;
             },
             0, 0, 1},
            {"sack with 255 blocks",
             [] {
                 // Nothing was sent from this core, so the blocks match nothing; the frame just
                 // has to be consumed to its end.
                 return actest::sackFrame(1, 0, std::vector<actest::Block>(255, actest::Block{1, 2, 3, 4}));
             },
             0, 0, 0},
        };
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            Core k;
            k.addChannels({1});
            ac_set_log_level(&k.acp, AC_LOG_TRACE);  // the trace lines read the groups too
            ASSERT_EQ(k.input(1, actest::peerHandshake(3)), 15);
            k.acp.options_parsed = 0;  // let the case's own handshake count
            const Bytes f = tc.frames();
            const int r = k.input(1, f);
            EXPECT_EQ(r, tc.result == 0 ? static_cast<int>(f.size()) : tc.result);
            EXPECT_EQ(k.acp.bad_segments, tc.bad);
            EXPECT_EQ(k.fetchAll().size(), tc.delivered);
            EXPECT_LE(k.acp.userId_len, kAcUserIdMax);
            // Room for two copies of the group, the frame and 64 KiB. A buffer sized by one of the
            // claimed lengths, such as 2^31, would break this even if the right error came back.
            EXPECT_LT(k.peakBytes, 2 * group.size() + f.size() + 65536);
            if (tc.result < 0) {
                // Error lines start with level 4. Exactly one is expected per refused input, so
                // neither silence nor a report at several levels of the call passes.
                const auto errors = std::count_if(k.logs.begin(), k.logs.end(),
                                                  [](const std::string& l) { return l.rfind("4 ", 0) == 0; });
                EXPECT_EQ(errors, 1);  // logged once
            }
        }
    });
}

// Death tests run first in their binary; the child re-runs this binary
// (threadsafe style), since the network threads are running.
//
// A block bound to the input/output thread (as the stream session's is) is
// driven there only: its queues and lists have no lock. A block bound to no
// thread (a peer's, a fuzzer's) may be driven from any one thread.
TEST(AcCoreDeathTest, DrivingABoundBlockOffItsThreadStopsADebugBuild) {
#if !BRISEL_DCHECK_IS_ON
    GTEST_SKIP() << "debug checks are off in this build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes ping = actest::pingFrame(1, 1, 0);
    Core bound;
    onIo([&] { bound.addChannels({1}); });
    // The statement runs in the child process, so the core in this process is unchanged. The
    // pattern asks for the name of the called function in the message, which shows that the check
    // sits at the entry of both calls.
    EXPECT_DEATH(bound.input(1, ping), "ac_input\\(.*\\): must run on morva\\.net\\.io, called on ");
    EXPECT_DEATH(bound.fetchAll(), "ac_app_recv\\(.*\\): must run on morva\\.net\\.io, called on ");
    // The same call on the right thread succeeds, which shows that the thread, not the frame, was
    // the reason for stopping.
    onIo([&] { EXPECT_EQ(bound.input(1, ping), static_cast<int>(ping.size())); });

    Core unbound;
    // A driver thread of -1 lifts the binding, after which the test's own thread may add channels
    // and feed input directly. It has to be set before the first such call.
    ac_set_driver_thread(&unbound.acp, -1);
    unbound.addChannels({1});
    EXPECT_EQ(unbound.input(1, ping), static_cast<int>(ping.size()));
    EXPECT_EQ(unbound.written[1].size(), ping.size()) << "the pong";
}

}  // namespace
