/*
 * Feeds the stream core hand-built frames and checks what it delivers, acknowledges, frees and
 * logs. The scripted cases are lists of arrive and fetch steps that runCase plays on a new Core: a
 * handshake fixes the first group id, the groups come in on another channel, delivered buffers are
 * mapped back to group ids by their content, and the end state is compared both in the block and
 * in the acknowledgement record. The trace test reuses the steps but makes a single ac_app_recv
 * call, so the lines it finds belong to one path. The other tests drive a Core directly for buffer
 * accounting, deliver timing, acknowledgement retries, statistics and log levels. Wherever groups
 * are sent, the handshake goes first, because the core counts from the id it carries.
 */
#include "brisel-sdk/session/acp/ac_deliver.h"

#include "brisel-sdk/session/acp/ac_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using actest::Bytes;
using actest::Core;
using actest::onIo;

// Groups of `count` sections of 16 KiB, the last one 10 bytes.
size_t groupLen(uint16_t count) { return count == 1 ? 10 : (count - 1u) * 16384u + 10; }

// One move of a script. An arrival uses gid, kind, count and sids; a fetch uses only expected, and
// the two helpers below leave the remaining fields zero or empty.
struct Step {
    enum { kArrive, kFetch } what;
    uint16_t gid;
    uint8_t kind;
    uint16_t count;
    std::vector<uint8_t> sids;       // kArrive: the sections that arrive, in order
    std::vector<uint16_t> expected;  // kFetch: the groups delivered, in order
};

// The defaults give a complete group of one section. arrive(5, D, 2, {0}) is a group of two
// sections whose section 1 is missing, so it stays incomplete. A later step may name the same gid
// again to bring more of its sections.
Step arrive(uint16_t gid, uint8_t kind, uint16_t count = 1, std::vector<uint8_t> sids = {0}) {
    return {Step::kArrive, gid, kind, count, std::move(sids), {}};
}
// fetch({}) is a check of its own: it demands that nothing can be delivered at that point of the
// script.
Step fetch(std::vector<uint16_t> gids) { return {Step::kFetch, 0, 0, 0, {}, std::move(gids)}; }

constexpr uint8_t C = AC_DATA_CONTROL, D = AC_DATA_DROP, I = AC_DATA_IDR;

// A script and the state expected after its last step. Only the delivered ids are checked along
// the way, at each fetch.
struct DeliveryCase {
    const char* name;
    uint16_t first;
    std::vector<Step> steps;
    // finish is the next id to deliver; nxt is the id after the newest group that has joined the
    // receive queue, complete or not. With 5 incomplete and 6 and 7 behind it, finish stays 5
    // while nxt is 8.
    uint16_t finish, nxt;
    // The cumulative point names the last section received without a hole, not the next one
    // wanted. Before the first group has begun it is the id before it with section 0, as in (39,0)
    // for a stream starting at 40.
    uint16_t ackGid;
    uint8_t ackSid;
    // Ranges received beyond the point, both ends inclusive, the most recently changed one first.
    std::vector<actest::Block> blocks;
    uint8_t drop;
    uint32_t skipped = 0;  // group ids passed over undelivered
    int skipLogs = 0;      // info lines: one per skip
};

// Plays one case on its own Core, so no row depends on another. The block's fields are read before
// ac_ack runs; the record that ac_ack passes on is then held against the same expected values.
void runCase(const DeliveryCase& tc) {
    SCOPED_TRACE(tc.name);
    Core c;
    // The handshake uses channel 1 and the groups channel 2, so a case passes only if the receive
    // state belongs to the block and not to a single channel.
    c.addChannels({1, 2});
    ac_set_log_level(&c.acp, AC_LOG_INFO);
    // 15 bytes is a handshake with only the group id option, 10 fixed and 5 for the option. The
    // result equals the frame length when the whole frame has been taken.
    ASSERT_EQ(c.input(1, actest::peerHandshake(tc.first)), 15);
    std::map<Bytes, uint16_t> byContent;
    for (const Step& st : tc.steps) {
        if (st.what == Step::kArrive) {
            const Bytes g = actest::groupBytes(st.gid, groupLen(st.count));
            // Delivery returns bytes without an id, so the content serves as the key. This needs
            // different content for each group id within a case.
            byContent[g] = st.gid;
            for (uint8_t sid : st.sids) {
                // A one-section group travels as a tiny frame; larger ones are sent section by
                // section, which is what lets a script leave holes or change their order.
                const Bytes f = st.count == 1 ? actest::tinyFrame(st.gid, g, st.kind)
                                              : actest::sectionFrame(st.gid, g, 0, sid, st.kind);
                ASSERT_EQ(c.input(2, f), static_cast<int>(f.size()));
            }
            continue;
        }
        std::vector<uint16_t> got;
        // at() throws for content that no step sent, so a damaged or mixed-up buffer cannot pass
        // as a delivered group.
        for (const Bytes& g : c.fetchAll()) got.push_back(byContent.at(g));
        EXPECT_EQ(got, st.expected);
    }
    EXPECT_EQ(c.acp.frame.finish_gid, tc.finish);
    EXPECT_EQ(c.acp.nxt_gid, tc.nxt);
    EXPECT_EQ(c.acp.ack.gid, tc.ackGid);
    EXPECT_EQ(c.acp.ack.sid, tc.ackSid);
    EXPECT_EQ(c.acp.drop_flag, tc.drop);
    EXPECT_EQ(c.acp.skipped_groups, tc.skipped);
    // At info level other lines may be recorded too, so only those with the skip tag are counted.
    // One skip writes one line however many groups it passes: ten groups skipped at once still
    // give a count of 1.
    EXPECT_EQ(
        std::count_if(c.logs.begin(), c.logs.end(),
                      [](const std::string& l) { return l.find("[acp][skip_groups]") != std::string::npos; }),
        tc.skipLogs);
    ac_global_info info{};
    uint32_t infoLen = sizeof(info);
    ASSERT_EQ(ac_get_global_info(&c.acp, 0, &info, &infoLen), 0);
    EXPECT_EQ(info.skipped_groups, tc.skipped);
    // The acknowledgement record carries the same state.
    ASSERT_EQ(ac_ack(&c.acp), 0);
    // ac_ack is called once per case, after the last step, so one record has to stand for
    // everything that arrived.
    ASSERT_EQ(c.acks.size(), 1u);
    const ac_ack_info& a = c.acks[0];
    EXPECT_EQ(a.ack_gid, tc.ackGid);
    EXPECT_EQ(a.ack_sid, tc.ackSid);
    EXPECT_EQ(a.drop, tc.drop);
    ASSERT_EQ(a.block_count, tc.blocks.size());
    for (size_t i = 0; i < tc.blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.blocks[i].first_gid, tc.blocks[i].first_gid);
        EXPECT_EQ(a.blocks[i].first_sid, tc.blocks[i].first_sid);
        EXPECT_EQ(a.blocks[i].last_gid, tc.blocks[i].last_gid);
        EXPECT_EQ(a.blocks[i].last_sid, tc.blocks[i].last_sid);
    }
    // Slots beyond block_count must be zero rather than hold a block that has since been joined or
    // passed. The OR tests both ids at once.
    for (size_t i = tc.blocks.size(); i < 3; ++i) EXPECT_EQ(a.blocks[i].first_gid | a.blocks[i].last_gid, 0);
}

// In the row with a block across groups, (91,1) is the last of two sections, so (92,0) extends it
// to 91,1 to 92,0. Then (91,0) and (90,1) extend the front, which gives 90,1 to 92,0. Section
// (90,0) is still missing, so the point stays at (89,0), although nxt is already 93 because all
// three groups have begun.
TEST(AcDeliver, DeliveryAndAcknowledgement) {
    onIo([&] {
        // Two rows show what the key frame changes. With 5 incomplete and 6 complete, nothing is
        // delivered. Once key frame 7 is there as well, 6 goes out and 5 is given up, then 7
        // follows in order: finish is 8, the point moves to (7,0), and one group counts as
        // skipped.
        const DeliveryCase cases[] = {
            {"an incomplete control group first blocks even a complete key frame",
             5,
             {arrive(5, C, 2, {0}), arrive(6, D), arrive(7, I), fetch({})},
             5,
             8,
             5,
             0,
             {{6, 0, 7, 0}},
             0},
            {"a key frame lets a complete droppable group skip an incomplete one, then follows in order",
             5,
             {arrive(5, D, 2, {0}), arrive(6, D), arrive(7, I), fetch({6, 7})},
             8,
             8,
             7,
             0,
             {},
             1,
             1,
             1},
            {"two skips are counted together and logged one line each",
             5,
             {arrive(5, D, 2, {0}), arrive(6, I), fetch({6}), arrive(7, D, 2, {0}), arrive(8, I), fetch({8})},
             9,
             9,
             8,
             0,
             {},
             1,
             2,
             2},
            {"without a key frame nothing skips",
             5,
             {arrive(5, D, 2, {0}), arrive(6, D), fetch({})},
             5,
             7,
             5,
             0,
             {{6, 0, 6, 0}},
             0},
            {"an incomplete control group later in the queue blocks skipping",
             70,
             {arrive(70, D, 2, {0}), arrive(71, C, 2, {0}), arrive(72, I), fetch({})},
             70,
             73,
             70,
             0,
             {{72, 0, 72, 0}, {71, 0, 71, 0}},
             0},
            {"a complete control group skips an incomplete droppable one when a key frame follows",
             80,
             {arrive(80, D, 2, {0}), arrive(81, C), arrive(82, I), fetch({81, 82})},
             83,
             83,
             82,
             0,
             {},
             1,
             1,
             1},
            {"a complete key frame out of order drops the incomplete groups before it",
             10,
             {arrive(10, D, 2, {0}), arrive(11, D, 2, {0}), arrive(12, D, 2, {0}), arrive(20, I),
              fetch({20})},
             21,
             21,
             20,
             0,
             {},
             1,
             10,  // 10 to 19: three that had begun, seven that never came
             1},
            {"sections 0, 1 and 3 of four: point (g,1) and one block (g,3)",
             30,
             {arrive(30, C, 4, {0, 1, 3}), fetch({})},
             30,
             31,
             30,
             1,
             {{30, 3, 30, 3}},
             0},
            {"then section 2: the point passes the block, which goes",
             30,
             {arrive(30, C, 4, {0, 1, 3}), arrive(30, C, 4, {2}), fetch({30})},
             31,
             31,
             30,
             3,
             {},
             0},
            {"four separate holes keep the three newest blocks",
             40,
             {arrive(41, C), arrive(43, C), arrive(45, C), arrive(47, C)},
             40,
             40,
             39,
             0,
             {{47, 0, 47, 0}, {45, 0, 45, 0}, {43, 0, 43, 0}},
             0},
            {"a filled hole joins two blocks",
             50,
             {arrive(51, C), arrive(52, C), arrive(54, C), arrive(55, C), arrive(53, C)},
             50,
             50,
             49,
             0,
             {{51, 0, 55, 0}},
             0},
            {"then the missing first group: everything acknowledged, no blocks",
             50,
             {arrive(51, C), arrive(52, C), arrive(54, C), arrive(55, C), arrive(53, C), arrive(50, C),
              fetch({50, 51, 52, 53, 54, 55})},
             56,
             56,
             55,
             0,
             {},
             0},
            {"extending an older block moves it to the front",
             60,
             {arrive(61, C), arrive(64, C), arrive(62, C)},
             60,
             60,
             59,
             0,
             {{61, 0, 62, 0}, {64, 0, 64, 0}},
             0},
            {"a block across groups: last section of one group, then the next group's first",
             90,
             {arrive(91, C, 2, {1}), arrive(92, C, 2, {0}), arrive(91, C, 2, {0}), arrive(90, C, 2, {1})},
             90,
             93,
             89,
             0,
             {{90, 1, 92, 0}},
             0},
            {"in-order delivery sets no drop flag",
             95,
             {arrive(95, D), arrive(96, I), fetch({95, 96})},
             97,
             97,
             96,
             0,
             {},
             0},
        };
        // Since every case starts from a new Core, the rows whose names begin with "then" repeat
        // the arrivals of the row before them.
        for (const DeliveryCase& tc : cases) runCase(tc);
    });
}

// Each way ac_app_recv finds (or does not find) a group traces the texts of
// its path; one call writes its entry trace once.
TEST(AcDeliver, EachDeliveryPathTracesItsTexts) {
    // The tags are kept apart from the texts because a single call can trace under several of
    // them: the search itself, the receive queue and the out-of-order queue.
    const std::string kFind = "[acp][find_output_chunk_in_recv_queue]";
    const std::string kRecv = "[acp][traverse_recv_queue]";
    const std::string kOfo = "[acp][traverse_ofo_queue]";
    // The finish_gid in the expected texts depends on the queue. For the receive queue it is
    // already one past the delivered group, 7 after group 6; for the out-of-order queue it is the
    // group's own id, 20 for group 20, even though the field ends at 21.
    const struct {
        const char* name;
        uint16_t first;
        std::vector<Step> arrivals;
        std::vector<std::string> texts;  // each the start of a trace line
    } cases[] = {
        {"in order",
         5,
         {arrive(5, D)},
         {kFind + "output first chunk, frame.finish_gid: 6", kFind + "output not video."}},
        {"an incomplete control group first",
         5,
         {arrive(5, C, 2, {0}), arrive(6, I)},
         {kFind + "first chunk not full", kFind + "recvqueue first not full is control , return"}},
        {"an incomplete control group later in the receive queue",
         70,
         {arrive(70, D, 2, {0}), arrive(71, C, 2, {0}), arrive(72, I)},
         {kRecv + "recvqueue state ", kRecv + "into recv queue gogo", kRecv + "into control data not full",
          kFind + "recvqueue has control data not full , return"}},
        {"a complete droppable group before a key frame",
         5,
         {arrive(5, D, 2, {0}), arrive(6, D), arrive(7, I)},
         {kRecv + "into first chunk full", kRecv + "into first full chunk is drop data",
          "[acp][deal_drop_data_recv]find_output_chunk_in_recv_queue, output P,frame.finish_gid: 7",
          "[acp][recvqueue_del_part]"}},
        {"a complete control group before a key frame",
         80,
         {arrive(80, D, 2, {0}), arrive(81, C), arrive(82, I)},
         {kRecv + "into first full chunk is control data",
          "[acp][deal_control_data_recv]find_output_chunk_in_recv_queue, output control data,in recv idr "
          "find,frame.finish_gid: 82"}},
        {"a key frame in the receive queue",
         5,
         {arrive(5, D, 2, {0}), arrive(6, I)},
         {kRecv + "into first full chunk is idr data",
          kRecv + "find_output_chunk_in_recv_queue, output IDR,frame.finish_gid: 7"}},
        {"a key frame out of order",
         10,
         {arrive(10, D, 2, {0}), arrive(20, I)},
         {kOfo + "ofoqueue state ", kOfo + "into ofo queue gogo", kOfo + "into first chunk full",
          kOfo + "into first full chunk is idr data",
          kOfo + "find_output_chunk_in_recv_queue, output IDR,frame.finish_gid: 20"}},
        {"a droppable group out of order before a key frame",
         10,
         {arrive(10, D, 2, {0}), arrive(12, D), arrive(13, I)},
         {kOfo + "into first full chunk is drop data",
          "[acp][deal_drop_data_ofo]find_output_chunk_in_recv_queue, output P,frame.finish_gid: 12"}},
        {"a control group out of order before a key frame",
         10,
         {arrive(10, D, 2, {0}), arrive(12, C), arrive(13, I)},
         {kOfo + "into first full chunk is control data",
          "[acp][deal_control_data_ofo]find_output_chunk_in_recv_queue, output control data,in recv idr "
          "find,frame.finish_gid: 12"}},
        {"an incomplete control group out of order",
         10,
         {arrive(10, D, 2, {0}), arrive(12, C, 2, {0}), arrive(13, I)},
         {kOfo + "into control data not full"}},
        {"nothing to deliver",
         5,
         {arrive(5, D, 2, {0}), arrive(6, D)},
         {kFind + "will out " + "find_output_chunk_in_recv_queue"}},
    };
    onIo([&] {
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.name);
            Core c;
            c.addChannels({1});
            ASSERT_EQ(c.input(1, actest::peerHandshake(tc.first)), 15);
            for (const Step& st : tc.arrivals) {
                const Bytes g = actest::groupBytes(st.gid, groupLen(st.count));
                for (uint8_t sid : st.sids) {
                    const Bytes f = st.count == 1 ? actest::tinyFrame(st.gid, g, st.kind)
                                                  : actest::sectionFrame(st.gid, g, 0, sid, st.kind);
                    ASSERT_EQ(c.input(1, f), static_cast<int>(f.size()));
                }
            }
            // Raised only after the arrivals, so that the lines counted below come from the one
            // ac_app_recv call and not from the input.
            ac_set_log_level(&c.acp, AC_LOG_TRACE);
            uint8_t* out = nullptr;
            // A single call instead of fetchAll, since a second one would repeat the entry trace
            // and break the counts of exactly 1. The condition is evaluated before out is read, so
            // out already holds the buffer.
            c.release(ac_app_recv(&c.acp, &out) > 0 ? out : nullptr);
            EXPECT_EQ(std::count(c.logs.begin(), c.logs.end(), "1 [acp][ac_app_recv]"), 1);
            EXPECT_EQ(std::count(c.logs.begin(), c.logs.end(), "1 " + kFind), 1);
            for (const std::string& text : tc.texts) {
                const auto traced = std::count_if(c.logs.begin(), c.logs.end(), [&](const std::string& l) {
                    // Searching backwards from position 0 can match only at the start, which makes
                    // this a prefix test. The values at the end of a trace line need not be
                    // spelled out in the table.
                    return l.rfind("1 " + text, 0) == 0;
                });
                EXPECT_GE(traced, 1) << text;
            }
        }
    });
}

TEST(AcDeliver, SkippedGroupsGiveTheirBuffersBack) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        ASSERT_EQ(c.input(1, actest::peerHandshake(10)), 15);
        // Each of the three groups gets section 0 of two and stays incomplete.
        for (uint16_t gid : {10, 11, 12}) {
            const Bytes g = actest::groupBytes(gid, groupLen(2));
            ASSERT_GT(c.input(1, actest::sectionFrame(gid, g, 0, 0, D)), 0);
        }
        // Group 20 leaves a gap after 12, so it waits out of order until the fetch delivers it and
        // gives up everything before it.
        ASSERT_GT(c.input(1, actest::tinyFrame(20, actest::groupBytes(20, 10), I)), 0);
        const size_t before = c.liveBytes;
        EXPECT_EQ(c.fetchAll().size(), 1u);
        // At least 3 * 16394 = 49182 bytes must have come back. The sum stands on the left because
        // the sizes are unsigned and a difference could wrap.
        EXPECT_LT(c.liveBytes + 3 * groupLen(2), before + 1);
        // Neither queue may keep an entry, whether for the skipped groups or for the delivered
        // one.
        EXPECT_EQ(c.acp.recv_queue_len + c.acp.ofo_queue_len, 0u);
    });
}

TEST(AcDeliver, DeliverIntervalsOfVideoGroups) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        const int64_t t0 = c.nowMs;
        // Times are milliseconds after t0. The expected smooth values fit a quarter step towards
        // each new interval: 40 + (80 - 40) / 4 = 50, then 50 + (210 - 50) / 4 = 90. The first
        // interval is taken over whole.
        const struct {
            int64_t at;
            uint8_t kind;
            uint16_t interval, smooth;
        } steps[] = {
            {0, D, 0xFFFF, 0},   // the first timed delivery only starts the clock
            {40, C, 0xFFFF, 0},  // control groups are not timed
            {40, I, 40, 40},    {120, D, 80, 50}, {330, D, 210, 90},
        };
        uint16_t gid = 0;
        for (const auto& st : steps) {
            c.nowMs = t0 + st.at;
            // Ids rise by one per step, so every group is in order and each fetch yields exactly
            // one; no skip disturbs the timing.
            ASSERT_GT(c.input(1, actest::tinyFrame(gid++, {1}, st.kind)), 0);
            ASSERT_EQ(c.fetchAll().size(), 1u);
            EXPECT_EQ(c.acp.deliver_interval, st.interval);
            EXPECT_EQ(c.acp.smooth_interval, st.smooth);
        }
        ac_global_info g{};
        const uint32_t len = sizeof(g);
        ASSERT_EQ(ac_get_global_info(&c.acp, 0, &g, &len), 0);
        EXPECT_EQ(g.first_deliver_ts, t0);
        EXPECT_EQ(g.last_deliver_ts, t0 + 330);
        // Measured from the first timed delivery to the last one.
        EXPECT_EQ(g.elapsed, 330);
        // Each sum adds the full length of the intervals above its limit, not the excess. Of 40,
        // 80 and 210, two exceed 50 and only the last exceeds 100 and 200.
        EXPECT_EQ(g.late_sum_50, 80u + 210u);
        EXPECT_EQ(g.late_sum_100, 210u);
        EXPECT_EQ(g.late_sum_200, 210u);
        EXPECT_EQ(g.idr_count, 1u);
        // The control group is in neither count, so the two add up to four while five groups were
        // delivered.
        EXPECT_EQ(g.drop_count, 3u);
        EXPECT_EQ(g.nxt_gid, 5);
        EXPECT_EQ(g.finish_gid, 5);
    });
}

TEST(AcDeliver, AckIsSentOnlyWhenPendingAndRetriedAfterAFailure) {
    onIo([&] {
        Core c;
        c.addChannels({1, 2});
        // Version 2 is a peer that takes acknowledgements; the version 1 handshake further down
        // turns them off.
        ASSERT_EQ(c.input(1, actest::peerHandshake(0, 2)), 15);
        EXPECT_EQ(ac_ack(&c.acp), 0);
        EXPECT_TRUE(c.acks.empty());  // nothing changed yet

        ASSERT_GT(c.input(2, actest::tinyFrame(0, {1})), 0);
        // The harness records the attempt although it reports failure, which is why two records
        // exist after the retry.
        c.ackResult = -1;
        EXPECT_EQ(ac_ack(&c.acp), AC_ERR_ACK_SEND);
        EXPECT_EQ(c.acp.ack_pending, 1);
        c.ackResult = 0;
        EXPECT_EQ(ac_ack(&c.acp), 0);
        ASSERT_EQ(c.acks.size(), 2u);
        // The record names channel 2, where the group arrived, not channel 1, where the handshake
        // came in.
        EXPECT_EQ(c.acks[1].session_id, 2);
        EXPECT_EQ(c.acks[1].ack_gid, 0);
        EXPECT_EQ(ac_ack(&c.acp), 0);
        EXPECT_EQ(c.acks.size(), 2u);

        // A peer of version 1 takes no acknowledgements.
        ASSERT_EQ(c.input(1, actest::peerHandshake(0, 1)), 15);
        ASSERT_GT(c.input(2, actest::tinyFrame(1, {1})), 0);
        EXPECT_EQ(ac_ack(&c.acp), 0);
        EXPECT_EQ(c.acks.size(), 2u);
        // For such a peer the pending state is cleared without a callback. It does not wait for a
        // later handshake.
        EXPECT_EQ(c.acp.ack_pending, 0);
    });
}

TEST(AcDeliver, StatisticsRecords) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        c.acp.init_gid = 0x1111;
        uint8_t buf[300];
        // The fill marks bytes the call did not write, so the end of the copy shows exactly.
        std::memset(buf, 0xAB, sizeof(buf));
        uint32_t len = 300;
        EXPECT_EQ(ac_get_global_info(&c.acp, 0, buf, &len), 0);
        EXPECT_EQ(buf[199], 0);
        EXPECT_EQ(buf[200], 0xAB);  // 200 bytes copied
        uint16_t initGid;
        // Pins init_gid to offset 8 of the record; memcpy reads it without relying on the buffer's
        // alignment.
        std::memcpy(&initGid, buf + 8, 2);
        EXPECT_EQ(initGid, 0x1111);
        EXPECT_EQ(ac_get_global_info(&c.acp, 1, buf, &len), AC_ERR_INFO);
        // A length of zero is refused, not treated as an empty copy.
        len = 0;
        EXPECT_EQ(ac_get_global_info(&c.acp, 0, buf, &len), AC_ERR_INFO);

        len = 300;
        std::memset(buf, 0xAB, sizeof(buf));
        EXPECT_EQ(ac_get_session_info(&c.acp, 1, 1, buf, &len), 0);
        // Six bytes come from the record; the seventh still holds the fill although 300 were
        // offered.
        EXPECT_EQ(Bytes(buf, buf + 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xAB}));
        EXPECT_EQ(ac_get_session_info(&c.acp, 1, 0, buf, &len), AC_ERR_INFO);
        // An unknown channel gives AC_ERR_INFO here, unlike ac_handshake_recv, which has its own
        // code for that.
        EXPECT_EQ(ac_get_session_info(&c.acp, 2, 1, buf, &len), AC_ERR_INFO);
    });
}

TEST(AcDeliver, VideoGroupsAreCheckedInTheTraceOnly) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        ac_set_log_level(&c.acp, AC_LOG_TRACE);
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        Bytes video(40, 0);
        video[12] = 1;
        video[20] = 7;                                          // frame index
        std::memcpy(video.data() + 36, "\x13\x04\x20\x20", 4);  // the tail magic, little-endian
        Bytes bad = video;
        // Changes only the last byte of the tail, so the second group fails that one check and is
        // otherwise the same.
        bad[39] = 0;
        ASSERT_GT(c.input(1, actest::tinyFrame(0, video)), 0);
        ASSERT_GT(c.input(1, actest::tinyFrame(1, bad)), 0);
        // Both groups arrive unchanged: a failed check writes a trace line but never holds back or
        // alters the data.
        EXPECT_EQ(c.fetchAll(), (std::vector<Bytes>{video, bad}));
        const auto fails = std::count_if(c.logs.begin(), c.logs.end(), [](const std::string& l) {
            return l.rfind("1 [acp][find_output_chunk_in_recv_queue]tail_magic_number check fail ", 0) == 0;
        });
        EXPECT_EQ(fails, 1);
    });
}

TEST(AcDeliver, LogLevelGatesEveryLine) {
    onIo([&] {
        Core c;
        c.addChannels({1});
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        EXPECT_TRUE(c.logs.empty());  // level 5 at start
        ac_set_log_level(&c.acp, AC_LOG_TRACE);
        // Repeats the handshake that was silent at the starting level, so the level alone accounts
        // for the lines that now appear.
        ASSERT_EQ(c.input(1, actest::peerHandshake(0)), 15);
        ASSERT_FALSE(c.logs.empty());
        for (const std::string& l : c.logs) EXPECT_EQ(l.rfind("1 [acp]", 0), 0u) << l;
    });
}

}  // namespace
