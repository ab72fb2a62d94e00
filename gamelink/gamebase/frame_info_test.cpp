/*
 * Pins down the arithmetic and byte layout of the frame record and the delivery order of the
 * process-wide hub. The period, smoothness and message tests fill records on the stack, while the
 * hub tests take theirs from newInfo and hand them to closeInfo, which frees them. Because the hub
 * outlives each test, both hub tests clear its list before adding listeners and again before those
 * stack listeners die.
 */
#include "gamelink/gamebase/frame_info.h"

#include "gamelink/gamebase/frame_format.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cg::client::game {
namespace {

// The word at the lower address is the low half. The high word is widened before the shift, since
// shifting a 32-bit value by 32 is undefined.
uint64_t readU64(const uint8_t* p) {
    return static_cast<uint64_t>(frame::readU32(p)) | (static_cast<uint64_t>(frame::readU32(p + 4)) << 32);
}

// The stamps only rise, so the negative presets below cannot be mistaken for computed periods. The
// 89 ms from sts 111 to rts 200 enter none of the expected totals, which count half the rtt
// instead.
_frame_info_t stampedRecord(int32_t loss, int64_t rtt) {
    _frame_info_t r{};
    r.loss = loss;
    r.rtt = rtt;
    r.pts = 100;
    r.ets = 103;
    r.dts = 110;
    r.sts = 111;
    r.rts = 200;
    r.rts0 = 201;
    r.dts0 = 205;
    r.dts1 = 215;
    r.pts0 = 230;
    // Values a lost frame must keep.
    r.rts_rts0 = -1;
    r.rts0_dts0 = -2;
    r.dts0_dts1 = -3;
    r.dts1_pts0 = -4;
    return r;
}

// Half of -7 truncates toward zero to -3, where a right shift would usually give -4, so the second
// total is 38. A lost frame's kept periods still enter its total: 3 + 11 - 10 = 4.
TEST(FrameInfoPeriods, ClientPeriodsOnlyForDecodedFramesAndTotalAddsHalfRtt) {
    struct Case {
        int32_t loss;
        int64_t rtt;
        int64_t clientPeriods[4];
        int64_t total;
    } cases[] = {
        // Server 3 + 7 + 1; client 1 + 4 + 10 + 15; rtt 7 adds 3 (truncating).
        {kFrameDecoded, 7, {1, 4, 10, 15}, 3 + 11 + 30},
        {kFrameDecoded, -7, {1, 4, 10, 15}, -3 + 11 + 30},
        {kFrameLostBeforeClient, 7, {-1, -2, -3, -4}, 3 + 11 - 10},
        {kFrameDecodeError, 0, {-1, -2, -3, -4}, 11 - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("loss " + std::to_string(c.loss) + " rtt " + std::to_string(c.rtt));
        _frame_info_t r = stampedRecord(c.loss, c.rtt);
        computeFramePeriods(&r);
        EXPECT_EQ(r.pts_ets, 3);
        EXPECT_EQ(r.ets_dts, 7);
        EXPECT_EQ(r.dts_sts, 1);
        EXPECT_EQ(r.rts_rts0, c.clientPeriods[0]);
        EXPECT_EQ(r.rts0_dts0, c.clientPeriods[1]);
        EXPECT_EQ(r.dts0_dts1, c.clientPeriods[2]);
        EXPECT_EQ(r.dts1_pts0, c.clientPeriods[3]);
        EXPECT_EQ(r.total, c.total);
    }
    // Null must simply return; a crash is the only way this can fail.
    computeFramePeriods(nullptr);
}

// The tracker carries state from call to call, so the order of the frames matters. With base 500,
// pts0 1150 less pts 600 gives 550, which is still within the limit, and 1151 gives 551, which is
// not.
TEST(FrameSmoothness, DriftAboveFiftyAndFrameAfterALossAreUnsmooth) {
    FrameSmoothness s;
    auto frame = [](int64_t rts, int64_t pts, int64_t pts0, int32_t loss) {
        _frame_info_t r{};
        r.rts = rts;
        r.pts = pts;
        r.pts0 = pts0;
        r.loss = loss;
        return r;
    };
    // The first frame sets the base offset 1000 - 500.
    EXPECT_FALSE(s.closeFrame(frame(1000, 500, 1000, 0), false));
    EXPECT_EQ(s.lastNonLossPts0(), 1000);
    EXPECT_FALSE(s.closeFrame(frame(1100, 600, 1150, 0), false));  // drift 50
    EXPECT_TRUE(s.closeFrame(frame(1100, 600, 1151, 0), false));   // drift 51
    // A lost frame is smooth itself here but makes the next one unsmooth.
    EXPECT_FALSE(s.closeFrame(frame(1200, 700, 0 + 500 + 200, 2), false));
    EXPECT_EQ(s.lastNonLossPts0(), 1151) << "a lost frame is not kept as the last good one";
    // The offset is back at 500, so only the loss before it can make this frame unsmooth; the next
    // call shows that the effect lasts one frame.
    EXPECT_TRUE(s.closeFrame(frame(1300, 800, 1300, 0), false));
    EXPECT_FALSE(s.closeFrame(frame(1400, 900, 1400, 0), false));
    // The analyser's verdict wins.
    EXPECT_TRUE(s.closeFrame(frame(1500, 1000, 1500, 0), true));
}

TEST(FrameSmoothness, NoLastGoodRecordBeforeTheFirstDecodedFrame) {
    FrameSmoothness s;
    _frame_info_t lost{};
    lost.loss = kFrameLostBeforeClient;
    // Nonzero, so that wrongly keeping the lost frame would show up as 77.
    lost.pts0 = 77;
    s.closeFrame(lost, false);
    EXPECT_EQ(s.lastNonLossPts0(), 0);
}

// Copies the index during the call because the record is freed afterwards. Two listeners share one
// log, so its entries also show who was told first.
class RecordingListener : public FrameInfoManagerListener {
public:
    RecordingListener(std::vector<std::pair<int, int64_t>>* log, int tag) : m_log(log), m_tag(tag) {}
    void onFrameInfo(const _frame_info_t* info) override { m_log->push_back({m_tag, info->index}); }

private:
    std::vector<std::pair<int, int64_t>>* m_log;
    int m_tag;
};

TEST(FrameInfoManager, ClosedRecordsReachEveryListenerInOrderAndAreFreed) {
    FrameInfoManager& manager = FrameInfoManager::instance();
    manager.clearListeners();
    std::vector<std::pair<int, int64_t>> log;
    RecordingListener first(&log, 1), second(&log, 2);
    manager.addListener(&first);
    manager.addListener(&second);
    manager.addListener(nullptr);
    EXPECT_EQ(manager.listenerCount(), 2u);

    _frame_info_t* r = FrameInfoManager::newInfo();
    ASSERT_NE(r, nullptr);
    const _frame_info_t zero{};
    EXPECT_EQ(std::memcmp(r, &zero, sizeof(zero)), 0) << "a new record is zeroed";
    r->index = 42;
    manager.closeInfo(r);  // freed here; ASan reports a leak or a second free
    manager.closeInfo(nullptr);

    manager.removeListener(&first);
    _frame_info_t* r2 = FrameInfoManager::newInfo();
    r2->index = 43;
    manager.closeInfo(r2);
    manager.clearListeners();
    // Its index stays 0 and no listener is left, so the log must not grow, yet closeInfo still has
    // to free the record.
    _frame_info_t* r3 = FrameInfoManager::newInfo();
    manager.closeInfo(r3);

    std::vector<std::pair<int, int64_t>> expected = {{1, 42}, {2, 42}, {2, 43}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(manager.listenerCount(), 0u);
}

TEST(FrameInfoManager, RecordsClosedFromSeveralThreadsReachTheListenerOnce) {
    FrameInfoManager& manager = FrameInfoManager::instance();
    manager.clearListeners();
    // Plain integers suffice: the calls are serialised by the manager's mutex, and the totals are
    // read after the threads are joined.
    struct Counter : FrameInfoManagerListener {
        int64_t sum = 0;
        int count = 0;
        void onFrameInfo(const _frame_info_t* info) override {
            sum += info->index;  // under the manager's mutex
            ++count;
        }
    } counter;
    manager.addListener(&counter);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) {
                _frame_info_t* r = FrameInfoManager::newInfo();
                // Gives each record its own index from 0 to 999 (3 * 250 + 249), so the sum can
                // expose a wrong record that the count alone would miss.
                r->index = t * 250 + i;
                FrameInfoManager::instance().closeInfo(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    manager.clearListeners();
    EXPECT_EQ(counter.count, 1000);
    EXPECT_EQ(counter.sum, 999 * 1000 / 2);
}

TEST(FrameInfoMessage, FieldsSitAtTheirOffsetsInAFramedType7Message) {
    _frame_info_t r{};
    r.index = 0x0102030405060708LL;
    r.len = -5;
    r.pts_abs = 11;
    r.pts = 12;
    r.ets = 13;
    r.dts = 14;
    r.sts = 15;
    r.rts = 16;
    r.rts0 = 17;
    r.dts0 = 18;
    r.dts1 = 19;
    r.pts0 = -20;
    r.rtt = 0x1234567890LL;  // only the low 32 bits travel
    r.width = 1920;
    r.height = 1080;
    r.codec = 2;
    r.rc = 4;
    r.decode_render_mesh = 6;
    // This value and the next two are wider than their slots: 0x10003 must arrive as 3, 0x102 as 2
    // and 0x13C as 0x3C.
    r.slice = 0x10003;
    r.loss = 0x102;
    r.adapt_frame_rate = 0x13C;
    r.flags = 0xFF;
    uint8_t m[kFrameInfoMessageLength];
    // A nonzero fill exposes bytes the builder leaves unwritten, notably the ten from offset 146
    // that must be zero.
    std::memset(m, 0xAA, sizeof(m));
    buildFrameInfoMessage(r, 3, m);

    EXPECT_EQ(frame::readU32(m + 0), frame::kMagic);
    EXPECT_EQ(frame::readU32(m + 4), frame::kVersion);
    EXPECT_EQ(frame::readU32(m + 8), 164u);
    EXPECT_EQ(frame::readU32(m + 12), 7u);
    EXPECT_EQ(frame::readU16(m + 16), 1u);
    // The body runs from offset 20 up to the trailer at 156, hence 136 bytes.
    EXPECT_EQ(frame::readU16(m + 18), 136u);
    EXPECT_EQ(readU64(m + 20), 0x0102030405060708ULL);
    EXPECT_EQ(static_cast<int64_t>(readU64(m + 28)), -5) << "len is sign-extended";
    // Nine consecutive stamps, pts_abs to dts1, hold 11 to 19, so swapping two fields would fail
    // here.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(readU64(m + 36 + 8 * i), static_cast<uint64_t>(11 + i)) << i;
    EXPECT_EQ(static_cast<int64_t>(readU64(m + 108)), -20);
    EXPECT_EQ(frame::readU32(m + 116), 0x34567890u);
    EXPECT_EQ(frame::readU32(m + 120), 1920u);
    EXPECT_EQ(frame::readU32(m + 124), 1080u);
    EXPECT_EQ(frame::readU32(m + 128), 2u);
    EXPECT_EQ(frame::readU32(m + 132), 4u);
    EXPECT_EQ(frame::readU32(m + 136), 6u);
    EXPECT_EQ(frame::readU16(m + 140), 3u);
    EXPECT_EQ(m[142], 2u);
    EXPECT_EQ(m[143], 3u);
    EXPECT_EQ(m[144], 0x3Cu);
    EXPECT_EQ(m[145], 1u) << "only bit 0 of the flags travels";
    for (int i = 146; i < 156; ++i) EXPECT_EQ(m[i], 0u) << i;
    EXPECT_EQ(frame::readU32(m + 156), 164u);
    EXPECT_EQ(frame::readU32(m + 160), frame::kTailMagic);
}

}  // namespace
}  // namespace cg::client::game
