/*
 * Feeds hand-built video payloads into RateControl and checks the records, pictures and IDR
 * requests that come out, with the test thread in the transport's role. The fixture encodes a
 * numbered test pattern, wraps it in a payload header and passes it to onVideo; the stream's
 * decode thread then calls Owner, which notes and closes the record, while a local sink collects
 * the requests. Results arrive on other threads, so tests wait for a count, an index or a request
 * before asserting. Shutting Owner's gate holds the decode thread and lets a queue build up. The
 * last two tests check the overstock limit and the buffer pool without the fixture.
 */
#include "gamelink/video/rate_control.h"
#include "gamelink/video/rate_control_one_stream.h"

#include "gamelink/base/time.h"
#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/game_test_support.h"
#include "platform/testing/temp_tree.h"
#include "tests/peers/media/rate_control_sink.h"
#include "tests/peers/media/test_pattern.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace cg::client::game {
namespace {

// The pattern is read back with these dimensions, so the number read from a picture of another
// size, such as the 640x384 one in the size-change test, means nothing.
constexpr int kWidth = 320, kHeight = 192;
// An upper limit, not a delay: a wait returns as soon as its condition holds, so a generous value
// costs time only when a test fails.
constexpr int kWaitMs = 20000;

// One record as the owner saw it.
struct Seen {
    int64_t index;
    int loss;
    int slice;
    bool picture;
    int64_t number;  // the frame the picture shows, -1 without one
    int64_t shown;   // the pattern number as read
};

// The session's side: takes every record, checks its stamps and closes it
// once through FrameInfoManager (ASan catches a second close or a leak).
class Owner : public GameVideoDecoderCallback {
public:
    // Runs on the decode thread. The mutex is held around the gate and again around the push, but
    // not while the picture is read, so the test thread can still call seen() or openGate()
    // meanwhile.
    void onVideoFrameDecoded(_frame_info_t* info, uint8_t** planes, int* strides) override {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_gateOpen) {
                // Set before blocking, so that waitUntilHeld returns only when the decode thread
                // really has arrived here.
                m_held = true;
                m_cv.notify_all();
            }
            m_gateCv.wait(lock, [this] { return m_gateOpen; });
        }
        // The fields are copied now because info must not be touched once closeInfo has taken it.
        Seen s{info->index, info->loss, info->slice, planes[0] != nullptr, -1, -1};
        if (s.picture) {
            // Back from the pattern's period to the frame number.
            const int64_t shown = media::readTestPatternNumber(planes[0], strides[0], kWidth, kHeight);
            s.shown = shown;
            const int period = media::testPatternPeriod(kWidth, kHeight);
            // The pattern shows the number modulo its period, so the full number is rebuilt from
            // the index. With a period of 64, index 130 and shown 2 give 130 - 2 + 2 = 130. This
            // holds only where a test encodes the number it also uses as index. A picture whose
            // pattern cannot be read gives -2, which matches no index.
            s.number = shown < 0 ? -2 : info->index - info->index % period + shown;
            // The stamps must not run backwards on the way from receipt to the end of decoding.
            // They are checked just for records with a picture, since the others never went
            // through the decoder.
            EXPECT_LE(info->rts, info->rts0);
            EXPECT_LE(info->rts0, info->dts0);
            EXPECT_LE(info->dts0, info->dts1);
            EXPECT_EQ(info->decode_time, info->dts1 - info->dts0);
        }
        // Closed before it is added to m_seen, so once waitFor returns, the records it counted
        // have already been given back.
        FrameInfoManager::instance().closeInfo(info);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(s);
        m_cv.notify_all();
    }
    void onVideoFormatChanged(int codec, int width, int height) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_formats.push_back({codec, width, height});
    }

    // Counts records of every kind, lost and dropped ones included, and from every RateControl
    // opened with this owner. Tests with several sessions must therefore add up the records of all
    // of them.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return m_seen.size() >= count; });
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    // Waits until a record of this index arrived.
    bool waitForIndex(int64_t index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // One match is enough. A second record of the same index goes unnoticed here, so tests for
        // duplicates count them in seen().
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            return std::any_of(m_seen.begin(), m_seen.end(), [&](const Seen& s) { return s.index == index; });
        });
    }
    std::vector<std::vector<int>> formats() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_formats;
    }
    // Waits until the decode thread is held at the closed gate.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // m_held never returns to false, so this tells something only for the first closing of the
        // gate in a test.
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_held; });
    }
    void closeGate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = false;
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
        m_gateCv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_gateCv;
    bool m_gateOpen = true;
    bool m_held = false;
    std::vector<Seen> m_seen;
    std::vector<std::vector<int>> m_formats;
};

// Builds a header followed by the frame data. The width and height go into the header alone, so a
// test can announce a size of its choice next to the data.
std::vector<uint8_t> videoPayload(int64_t index, bool idr, const std::vector<uint8_t>& data,
                                  int width = kWidth, int height = kHeight) {
    // Zero-filled, so header fields not written below read as 0.
    std::vector<uint8_t> p(frame::kVideoHeaderLength + data.size(), 0);
    frame::writeU16(p.data(), frame::kVideoHeaderVersion);
    p[3] = 1;  // H.264
    // The index travels as 32 bits: the 4000000001 of the reset test still fits, a value of 2^32
    // or more would wrap.
    frame::writeU32(p.data() + 4, static_cast<uint32_t>(index));
    frame::writeU32(p.data() + 8, static_cast<uint32_t>(1000 + index));  // pts
    frame::writeU16(p.data() + 40, static_cast<uint16_t>(width));
    frame::writeU16(p.data() + 42, static_cast<uint16_t>(height));
    // The payload marks a non-IDR frame with 2, while the stream reports it as type 3
    // (kSliceOther), as the log line in the size-change test shows.
    p[44] = idr ? 1 : 2;
    frame::writeU32(p.data() + frame::kVideoOffsetDataLength, static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), p.begin() + frame::kVideoHeaderLength);
    return p;
}

class RateControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sink.start());
        m_encoder = media::makeH264PatternEncoder(kWidth, kHeight, 60, 800000);
        ASSERT_NE(m_encoder, nullptr);
    }
    // The gate must open first: closeAll joins the decode thread, which would otherwise wait in
    // the owner for good if a test ended early with the gate shut.
    void TearDown() override {
        m_owner.openGate();
        m_rc.closeAll();
    }

    bool openRc(int launchMode = 2, int fps = 60) { return openRc(m_rc, launchMode, fps); }
    // Opens any RateControl against the same owner and sink, so tests that play a reconnection can
    // run several sessions and collect their records in one place.
    bool openRc(RateControl& rc, int launchMode = 2, int fps = 60) {
        RateControlOpenParam p{};
        p.deviceId = "device";
        p.userId = "user";
        p.sessionKey = "key";
        p.proxyIp = "127.0.0.1";
        p.proxyPort = 9000;
        p.cgsIp = "10.0.0.9";
        p.option = "opt";
        p.gameId = "game";
        p.launchMode = launchMode;
        // 7 here, with 2 and 3 for the upload rate and latency below, are distinct so that the
        // speed-detect test can tell the three values apart in the request payload.
        p.launchParameter = 7;
        p.fps = fps;
        p.uploadBitsPerSec = 2;
        p.latencyMs = 3;
        p.videoCallback = &m_owner;
        // Points the request channel at the local sink, which is how the tests see the IDR
        // requests.
        p.rateControlPort = m_sink.port();
        return rc.open(p);
    }

    // Encodes frame `number` (an IDR when asked) and feeds it with `index`.
    void feed(int64_t index, int64_t number, bool idr) { feed(m_rc, index, number, idr); }
    // An ASSERT that fails here leaves only feed, not the test that called it; the test goes on
    // and then usually fails in a later wait.
    void feed(RateControl& rc, int64_t index, int64_t number, bool idr) {
        media::EncodedFrame f;
        ASSERT_TRUE(m_encoder->encode(number, idr, &f));
        // The encoder makes its first frame an IDR whether asked or not. A test whose first frame
        // sent is not an IDR must encode one beforehand and throw it away.
        ASSERT_EQ(f.idr, idr);
        std::vector<uint8_t> p = videoPayload(index, idr, f.data);
        // The receive time is the constant 1, so all frames fed this way share one window of the
        // lost-record budget (300). The gaps made with feed stay far below that or count as a
        // reset.
        rc.onVideo(p.data(), 1);
    }

    test_support::LogCapture m_log;
    media::RateControlSink m_sink;
    std::unique_ptr<media::TestPatternEncoder> m_encoder;
    // Declared before m_rc and so destroyed after it: the decode thread may call the owner until
    // the RateControl is gone.
    Owner m_owner;
    RateControl m_rc;
};

TEST_F(RateControlTest, HundredFramesGiveHundredPicturesInIndexOrder) {
    ASSERT_TRUE(openRc());
    // Paced like a live stream: never more than three frames ahead of the
    // owner, so the overload rule stays out of it.
    for (int i = 0; i < 100; ++i) {
        // Before frame 10 is fed, seven records must be in, so at most 7, 8 and 9 are outstanding,
        // well under the limit of 6 queued frames at 60 fps.
        ASSERT_TRUE(m_owner.waitFor(i > 3 ? i - 3 : 0));
        feed(i, i, i == 0);
    }
    ASSERT_TRUE(m_owner.waitFor(100));
    std::vector<Seen> seen = m_owner.seen();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].index, i);
        EXPECT_EQ(seen[i].loss, kFrameDecoded);
        EXPECT_TRUE(seen[i].picture);
        EXPECT_EQ(seen[i].number, i);
    }
    // The decode thread counts a frame once the decoder returns, which is
    // after the owner got its picture.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_rc.decodedFrames() < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(m_rc.decodedFrames(), 100);
    // The stream began with an IDR and had no gap, so nothing was ever waited for.
    EXPECT_EQ(m_rc.idrRequests(), 0);
    // The format is reported once, at the first picture, and not again while codec and size stay
    // the same.
    std::vector<std::vector<int>> formats = {{1, kWidth, kHeight}};
    EXPECT_EQ(m_owner.formats(), formats);
}

TEST_F(RateControlTest, GapGivesLostRecordsThenDropsUntilIdrWithRequestsEvery200Drops) {
    ASSERT_TRUE(openRc());
    for (int i = 10; i <= 11; ++i) feed(i, i, i == 10);
    // 12 and 13 never arrive; 14..413 are 400 non-IDR frames, then an IDR.
    for (int i = 14; i <= 413; ++i) feed(i, i, false);
    // The drops drain before the IDR comes, as they would at 60 fps.
    ASSERT_TRUE(m_owner.waitFor(404));
    feed(414, 414, true);
    ASSERT_TRUE(m_owner.waitFor(405));
    feed(415, 415, false);
    const size_t total = 2 + 2 + 400 + 2;
    ASSERT_TRUE(m_owner.waitFor(total));
    std::vector<Seen> seen = m_owner.seen();
    ASSERT_EQ(seen.size(), total);
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.index);
        if (s.index <= 11 || s.index >= 414) {
            EXPECT_EQ(s.loss, kFrameDecoded);
            EXPECT_EQ(s.number, s.index);
        } else if (s.index <= 13) {
            EXPECT_EQ(s.loss, kFrameLostBeforeClient);
            EXPECT_EQ(s.slice, 0);
            EXPECT_FALSE(s.picture);
        } else {
            EXPECT_EQ(s.loss, kFrameDroppedByClient);
            EXPECT_FALSE(s.picture);
        }
    }
    // Both branches come to 10 + i: the records run from 10 to 415 without a hole, which also
    // proves that the lost records 12 and 13 were handed over before frame 14.
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].index, (i < 2 ? 10 + i : 12 + (i - 2)));
    EXPECT_TRUE(m_log.has("frame 12~13 are dropped by proxy, wait next IDR")) << m_log.dump();
    // At the 200th and 400th dropped frame only.
    ASSERT_TRUE(m_sink.waitForRequests(2, kWaitMs));
    // Dropping starts at frame 14, so the 200th drop is 14 + 199 = 213 and the 400th is 413. After
    // a gap the first drop asks for nothing, unlike a stream whose very first frame is not an IDR.
    EXPECT_EQ(m_rc.idrRequests(), 2);
    for (const relay_proxy::ProxyRequest& r : m_sink.requests()) EXPECT_EQ(r.code, 16);
    EXPECT_EQ(m_log.count("wait for idr frame count:200 index : 213"), 1u);
    EXPECT_EQ(m_log.count("wait for idr frame count:400 index : 413"), 1u);
}

// A server whose frame index alternates between 1 and 301 opens a 299-frame
// gap at every second frame. Lost records are bounded per second of receive
// time, not per gap: 7,272 frames over 7.3 s make at most 8 seconds' worth.
TEST_F(RateControlTest, AlternatingIndexMakesLostRecordsBoundedPerSecond) {
    ASSERT_TRUE(openRc());
    constexpr int kFrames = 7272;
    // No frame here is an IDR, so the stream drops them all before the decoder and the content
    // does not matter.
    const std::vector<uint8_t> junk(64, 0x5a);
    int64_t receiveMs = 1000;
    for (int i = 0; i < kFrames; ++i) {
        // From 1 to 301 there are 299 missing frames, just within kMaxLostRecords, so the reset
        // rule does not step in. With no budget per second, 3636 such gaps would make 1,087,164
        // records.
        std::vector<uint8_t> p = videoPayload(i % 2 == 0 ? 1 : 301, false, junk);
        m_rc.onVideo(p.data(), receiveMs++);
    }
    std::vector<uint8_t> last = videoPayload(302, false, junk);
    m_rc.onVideo(last.data(), receiveMs);
    // Index 302 occurs once and is fed last, and records arrive in order, so its arrival means
    // that all the others are in.
    ASSERT_TRUE(m_owner.waitForIndex(302));
    const std::vector<Seen> seen = m_owner.seen();
    const auto lost = std::count_if(seen.begin(), seen.end(),
                                    [](const Seen& s) { return s.loss == kFrameLostBeforeClient; });
    // receiveMs ends at 8272, so this is 7272 / 1000 + 1 = 8 windows, and the bounds are 2400
    // records and 80 log lines.
    const int64_t seconds = (receiveMs - 1000) / 1000 + 1;
    std::printf("[ figure ] %d frames gave %lld lost records\n", kFrames, static_cast<long long>(lost));
    EXPECT_LE(lost, seconds * RateControlOneStream::kMaxLostRecordsPerSecond);
    EXPECT_GT(lost, 0);
    EXPECT_LE(m_log.count("are dropped by proxy"),
              static_cast<size_t>(seconds * RateControlOneStream::kMaxGapLogsPerSecond));
}

TEST_F(RateControlTest, FirstFrameThatIsNotAnIdrIsDroppedAndAsksForOneAtOnce) {
    ASSERT_TRUE(openRc());
    media::EncodedFrame idr;
    ASSERT_TRUE(m_encoder->encode(0, true, &idr));  // never sent
    feed(1, 1, false);
    ASSERT_TRUE(m_owner.waitFor(1));
    // The first record is frame 1 itself: without continueVideoAfter a new stream takes its first
    // index as the start and makes no lost record for index 0.
    EXPECT_EQ(m_owner.seen()[0].loss, kFrameDroppedByClient);
    ASSERT_TRUE(m_sink.waitForRequests(1, kWaitMs));
    EXPECT_EQ(m_sink.requests()[0].code, 16);
}

TEST_F(RateControlTest, IndexGoingBackMakesNoLostRecordsAndWaitsForIdr) {
    ASSERT_TRUE(openRc());
    feed(10, 0, true);
    feed(9, 1, false);
    ASSERT_TRUE(m_owner.waitFor(2));
    std::vector<Seen> seen = m_owner.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].loss, kFrameDecoded);
    EXPECT_EQ(seen[1].index, 9);
    EXPECT_EQ(seen[1].loss, kFrameDroppedByClient);
    // The range is printed as last index + 1 to new index - 1, so going from 10 to 9 gives the
    // empty range 11~8.
    EXPECT_TRUE(m_log.has("frame 11~8 are dropped by proxy, wait next IDR"));
}

TEST_F(RateControlTest, HugeIndexJumpIsAStreamResetWithoutARecordPerMissingFrame) {
    ASSERT_TRUE(openRc());
    feed(10, 0, true);
    feed(4000000000LL, 1, false);  // u32 index far ahead
    feed(4000000001LL, 2, true);
    ASSERT_TRUE(m_owner.waitFor(3));
    std::vector<Seen> seen = m_owner.seen();
    ASSERT_EQ(seen.size(), 3u) << "no lost records for the jump";
    EXPECT_EQ(seen[1].loss, kFrameDroppedByClient);
    EXPECT_EQ(seen[2].loss, kFrameDecoded);
    // shown is compared, not number: the index is far from the encoded frame number 2, so the
    // rebuilt number would be of no use.
    EXPECT_EQ(seen[2].shown, 2);
    ASSERT_TRUE(m_sink.waitForRequests(1, kWaitMs)) << "the reset asks for an IDR at once";
    EXPECT_TRUE(m_log.has("stream reset"));
}

// A reconnection closes the session and opens a new one, with a rate
// control of its own, while the server's frame index runs on: the frames
// sent while no connection was up (115..118) are lost, and each gets one
// lost record from the new session's stream, told where the old one ended.
// A session in between that connected but received no frame passes the
// index on. No index is left without a record, none has two.
TEST_F(RateControlTest, ReconnectionRecordsEveryFrameSentInBetweenOnceAsLost) {
    ASSERT_TRUE(openRc());
    for (int i = 0; i <= 114; ++i) {
        ASSERT_TRUE(m_owner.waitFor(i > 3 ? i - 3 : 0));
        feed(i, i, i == 0);
    }
    // Everything must have been handed over before the close, or records left in the queue would
    // be missing from the count below.
    ASSERT_TRUE(m_owner.waitFor(115));
    m_rc.closeAll();
    EXPECT_EQ(m_rc.lastVideoIndex(), 114);

    RateControl unlucky;  // connected, then dropped before any frame
    ASSERT_TRUE(openRc(unlucky));
    // Has to come after open and before the first frame; once a frame was added the stream ignores
    // it.
    unlucky.continueVideoAfter(m_rc.lastVideoIndex());
    unlucky.closeAll();
    EXPECT_EQ(unlucky.lastVideoIndex(), 114);

    RateControl next;
    ASSERT_TRUE(openRc(next));
    next.continueVideoAfter(unlucky.lastVideoIndex());
    for (int i = 119; i <= 140; ++i) {
        // One frame at a time: the lost records count in the queue too.
        if (i > 119) {
            ASSERT_TRUE(m_owner.waitForIndex(i - 1));
        }
        feed(next, i, i, i == 119);
    }
    // Records reach the owner in the order they were made.
    ASSERT_TRUE(m_owner.waitForIndex(140));
    EXPECT_EQ(next.lastVideoIndex(), 140);
    next.closeAll();

    std::map<int64_t, std::vector<Seen>> byIndex;
    for (const Seen& s : m_owner.seen()) byIndex[s.index].push_back(s);
    for (int64_t i = 0; i <= 140; ++i) {
        SCOPED_TRACE(i);
        // Exactly one: an empty list is a frame nobody recorded, two entries a frame recorded by
        // both the old and the new stream.
        ASSERT_EQ(byIndex[i].size(), 1u) << "records of the index";
        const Seen& s = byIndex[i][0];
        if (i >= 115 && i <= 118) {
            EXPECT_EQ(s.loss, kFrameLostBeforeClient);
            EXPECT_EQ(s.slice, 0);
            EXPECT_FALSE(s.picture);
        } else {
            EXPECT_EQ(s.loss, kFrameDecoded);
            EXPECT_EQ(s.number, i);
        }
    }
    // 115 frames, 4 lost and 22 frames after the reconnection; a larger map would mean a record
    // with an index outside 0..140.
    EXPECT_EQ(byIndex.size(), 141u);
    EXPECT_TRUE(m_log.has("frame 115~118 are dropped by proxy, wait next IDR")) << m_log.dump();
    EXPECT_EQ(m_log.count("got first slice, index 119, type 1"), 1u) << "the new stream's first frame";

    // A session that is not a reconnection's starts afresh.
    RateControl fresh;
    ASSERT_TRUE(openRc(fresh));
    EXPECT_EQ(fresh.lastVideoIndex(), -1);
    // A negative index is ignored, so frame 500 opens the stream without a gap.
    fresh.continueVideoAfter(-1);
    feed(fresh, 500, 0, true);
    // The owner still holds the 141 earlier records, so the fresh session's one frame makes 142.
    ASSERT_TRUE(m_owner.waitFor(142));
    EXPECT_EQ(m_owner.seen().size(), 142u) << "no lost records before its first frame";
    fresh.closeAll();
}

// A decode thread that falls behind (a starved machine) leaves records
// queued when the session closes for a reconnection: each must still be
// recorded once, by the next session's stream, never freed unrecorded.
TEST_F(RateControlTest, RecordsStillQueuedAtACloseAreRecordedByTheNextStream) {
    ASSERT_TRUE(openRc());
    feed(0, 0, true);
    ASSERT_TRUE(m_owner.waitFor(1));
    m_owner.closeGate();
    // Past the overload limit the later frames are dropped, but a dropped frame has a record in
    // the queue as well, so every index up to 12 still has to turn up.
    for (int i = 1; i <= 12; ++i) feed(i, i, false);
    ASSERT_TRUE(m_owner.waitUntilHeld());
    // The decode thread is held in the owner with frame 1; the rest wait in
    // the queue. Let it go only once the close has stopped it.
    std::thread closer([&] { m_rc.closeAll(); });
    ASSERT_TRUE(m_log.waitFor("stream 0 closing")) << m_log.dump();
    m_owner.openGate();
    closer.join();
    EXPECT_EQ(m_rc.lastVideoIndex(), 12);
    const std::vector<int64_t> kept = m_rc.pendingUnrecorded();
    EXPECT_FALSE(kept.empty());

    RateControl next;
    ASSERT_TRUE(openRc(next));
    // Hands over the indices whose records were freed by the close; the first frame added, 13,
    // then makes a lost record for each of them.
    next.continueVideoAfter(m_rc.lastVideoIndex(), kept);
    feed(next, 13, 13, true);
    ASSERT_TRUE(m_owner.waitForIndex(13));
    next.closeAll();

    std::map<int64_t, int> records;
    for (const Seen& s : m_owner.seen()) ++records[s.index];
    for (int64_t i = 0; i <= 13; ++i) EXPECT_EQ(records[i], 1) << "records of frame " << i;
}

TEST_F(RateControlTest, OverloadDropsWithIdrRequestAndIdrClearsUselessQueuedSlices) {
    ASSERT_TRUE(openRc(2, 60));  // limit 6 queued frames
    feed(0, 0, true);
    // Frame 0 must be through before the gate shuts, so that frame 1 is the one held and 2 onwards
    // stay queued.
    ASSERT_TRUE(m_owner.waitFor(1));
    m_owner.closeGate();  // the owner holds the decode thread on frame 1
    feed(1, 1, false);
    ASSERT_TRUE(m_owner.waitUntilHeld());
    // The limit is tested before a frame is queued: frame 8 finds six waiting (2..7), which is not
    // more than 6, and is still accepted.
    for (int i = 2; i <= 8; ++i) feed(i, i, false);
    EXPECT_EQ(m_sink.requests().size(), 0u);
    feed(9, 9, false);  // 7 queued > 6: dropped, IDR asked
    ASSERT_TRUE(m_sink.waitForRequests(1, kWaitMs));
    EXPECT_TRUE(m_log.has("slice queue is full, drop slice index : 9 and wait next IDR")) << m_log.dump();
    feed(10, 10, true);  // still 8 queued: the decode thread clears ahead of it
    EXPECT_TRUE(m_log.has("queue is overstocked when IDR coming! begin to clear useless slice"));
    m_owner.openGate();
    ASSERT_TRUE(m_owner.waitFor(11));
    std::vector<Seen> seen = m_owner.seen();
    ASSERT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen[1].loss, kFrameDecoded);
    // Frames 2 to 8 were queued with data and are skipped by the decode thread, which is why the
    // log says 7; frame 9 was dropped when it was added.
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(seen[i].loss, kFrameDroppedByClient) << i;
    EXPECT_EQ(seen[10].loss, kFrameDecoded);
    EXPECT_EQ(seen[10].number, 10);
    // Logged by the decode thread right after it handed the IDR over.
    EXPECT_TRUE(testing::waitUntil([&] { return m_log.has("7 useless slice has been dropped"); }, kWaitMs))
        << m_log.dump();
}

TEST_F(RateControlTest, SizeChangeDropsUntilTheIdrThatReopensTheDecoder) {
    ASSERT_TRUE(openRc());
    feed(0, 0, true);
    feed(1, 1, false);
    ASSERT_TRUE(m_owner.waitFor(2));
    auto big = media::makeH264PatternEncoder(640, 384, 60, 1500000);
    ASSERT_NE(big, nullptr);
    media::EncodedFrame idr, p;
    // The IDR is encoded first because the encoder starts with one, but it is sent second: the
    // stream must first meet a non-IDR frame of the new size and drop it.
    ASSERT_TRUE(big->encode(2, true, &idr));
    ASSERT_TRUE(big->encode(3, false, &p));
    std::vector<uint8_t> changedP = videoPayload(2, false, p.data, 640, 384);
    m_rc.onVideo(changedP.data(), 1);
    std::vector<uint8_t> changedIdr = videoPayload(3, true, idr.data, 640, 384);
    m_rc.onVideo(changedIdr.data(), 1);
    ASSERT_TRUE(m_owner.waitFor(4));
    std::vector<Seen> seen = m_owner.seen();
    EXPECT_EQ(seen[2].loss, kFrameDroppedByClient);
    EXPECT_EQ(seen[3].loss, kFrameDecoded);
    EXPECT_TRUE(seen[3].picture);
    std::vector<std::vector<int>> formats = {{1, kWidth, kHeight}, {1, 640, 384}};
    EXPECT_EQ(m_owner.formats(), formats);
    EXPECT_TRUE(m_log.has("frame index:2, codec 1->1, width 320->640, height 192->384, frame type:3"));
}

TEST_F(RateControlTest, StopDecodeSettingLetsOnlyIdrFramesReachTheDecoder) {
    testing::ScopedSettings settings("[debug]\nstop_decode = 1\n");
    ASSERT_TRUE(openRc());
    for (int i = 0; i < 4; ++i) feed(i, i, i == 0 || i == 2);
    ASSERT_TRUE(m_owner.waitFor(4));
    std::vector<Seen> seen = m_owner.seen();
    // Frames 1 and 3 do not wait for an IDR here: they get a decoder failure status instead of the
    // dropped one, and still reach the owner without a picture.
    const int loss[] = {kFrameDecoded, kFrameDecoderFailure4, kFrameDecoded, kFrameDecoderFailure4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].loss, loss[i]) << i;
        EXPECT_EQ(seen[i].picture, loss[i] == kFrameDecoded) << i;
    }
}

TEST_F(RateControlTest, DirectConnectionSendsNoIdrRequest) {
    testing::ScopedSettings settings("[game]\nconnect_cgs_directly = true\n");
    ASSERT_TRUE(openRc());
    media::EncodedFrame never;
    ASSERT_TRUE(m_encoder->encode(4, true, &never));  // the encoder starts with an IDR
    feed(5, 5, false);                                // a first frame that is not an IDR would ask for one
    feed(6, 6, true);
    ASSERT_TRUE(m_owner.waitFor(2));
    EXPECT_EQ(m_owner.seen()[0].loss, kFrameDroppedByClient);
    EXPECT_EQ(m_owner.seen()[1].loss, kFrameDecoded);
    EXPECT_TRUE(m_log.has("wait for idr frame count:1 index : 5"));
    // The log line above marks the point where a request would go out; with the direct connection
    // no request is counted and no channel to the sink is even made.
    EXPECT_EQ(m_rc.idrRequests(), 0);
    EXPECT_EQ(m_sink.connectionCount(), 0);
}

TEST_F(RateControlTest, LaunchModeZeroMakesNoStream) {
    ASSERT_TRUE(openRc(0));
    feed(0, 0, true);
    feed(1, 1, false);
    // open succeeds in this mode; it is adding each frame that fails, without a record for the
    // owner.
    EXPECT_EQ(m_log.count("add stream 0 failed"), 2u);
    EXPECT_TRUE(m_owner.seen().empty());
}

TEST_F(RateControlTest, LaunchModeOneSendsSpeedDetectAtEveryOpen) {
    ASSERT_TRUE(openRc(1));
    ASSERT_TRUE(m_sink.waitForRequests(1, kWaitMs));
    ASSERT_TRUE(openRc(1));  // as after a reconnection
    ASSERT_TRUE(m_sink.waitForRequests(2, kWaitMs)) << m_log.dump();
    for (const relay_proxy::ProxyRequest& r : m_sink.requests()) {
        EXPECT_EQ(r.code, 2);
        // Three 32-bit big-endian numbers: launch parameter 7, upload rate 2 and latency 3, as set
        // in openRc.
        EXPECT_EQ(r.payload, (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 3}));
    }
    EXPECT_EQ(m_sink.connectionCount(), 2) << "each open makes a new channel";
}

TEST_F(RateControlTest, ElementaryStreamDumpWritesEveryFrameToOneFilePerStream) {
    const morva::platform::testing::TempTree folder;
    const std::string dir = folder.path("es");
    debug_es_set_path(dir.c_str());
    ASSERT_EQ(debug_es_on(), 0);
    ASSERT_TRUE(openRc());
    std::vector<uint8_t> expected;
    for (int i = 0; i < 5; ++i) {
        media::EncodedFrame f;
        ASSERT_TRUE(m_encoder->encode(i, i == 0, &f));
        expected.insert(expected.end(), f.data.begin(), f.data.end());
        std::vector<uint8_t> p = videoPayload(i, i == 0, f.data);
        m_rc.onVideo(p.data(), 1);
    }
    ASSERT_TRUE(m_owner.waitFor(5));
    // The frames are written by the dump thread, not by onVideo, so the stream is closed before
    // the file is read.
    m_rc.closeAll();
    // Path and switch are global, not part of the RateControl, so they are put back for the tests
    // that follow.
    debug_es_off();
    debug_es_set_path("./es/");

    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(files.size(), 1u) << m_log.dump();
    EXPECT_EQ(files[0].rfind("es_[", 0), 0u) << files[0];
    EXPECT_NE(files[0].find("]_[0]_["), std::string::npos) << files[0];
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".264");
    const std::string path = dir + "/" + files[0];
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // 16 bytes more than expected, so that a file with extra data at its end gives a longer result
    // and fails the comparison instead of being cut to fit.
    std::vector<uint8_t> got(expected.size() + 16);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, expected);
}

TEST_F(RateControlTest, OpenRefusesMissingTexts) {
    RateControlOpenParam p{};
    EXPECT_FALSE(m_rc.open(p));
    EXPECT_TRUE(m_log.has("invalid param"));
}

TEST(RateControlOverstock, LimitIsDefinedAtEveryFrameRate) {
    struct Case {
        // The divisions are integer ones: 60 fps gives 1000 / 60 = 16 and 96 / 16 = 6; 30 fps
        // gives 33 and 2. Rates below 1 count as 1, giving 96 / 1000 = 0. Without the upper clamp,
        // 1001 fps would make the interval 0 and divide by it.
        int fps, limit;
    } cases[] = {{-5, 0}, {0, 0}, {1, 0}, {30, 2}, {60, 6}, {120, 12}, {1000, 96}, {1001, 96}, {1 << 30, 96}};
    for (const Case& c : cases) EXPECT_EQ(RateControlOneStream::overstockLimit(c.fps), c.limit) << c.fps;
}

TEST(RateControlMemoryPool, NeverMoreThan24BuffersAndLargeFramesGetTheirOwnSize) {
    test_support::LogCapture log;
    RateControlMemoryPool pool;
    std::vector<uint8_t> small(1000, 7);
    std::vector<GameVideoDecoderData*> held;
    bool noMemory = false;
    for (int i = 0; i < RateControlMemoryPool::kMaxBuffers; ++i) {
        GameVideoDecoderData* b = pool.getData(small.data(), small.size(), &noMemory);
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(b->capacity, RateControlMemoryPool::kBufferSize);
        held.push_back(b);
    }
    EXPECT_EQ(pool.getData(small.data(), small.size(), &noMemory), nullptr);
    // An empty pool and a failed allocation both return null; the flag tells them apart, and here
    // it must stay false.
    EXPECT_FALSE(noMemory);
    EXPECT_TRUE(log.has("video memory pool is out of stock"));
    EXPECT_EQ(pool.made(), 24);

    std::vector<uint8_t> big(2 * 1024 * 1024, 9);
    pool.putData(held.back());
    held.pop_back();
    // One buffer was given back, so the pool is at 23 in use and can serve this request, with a
    // capacity grown to the frame's size.
    GameVideoDecoderData* b = pool.getData(big.data(), big.size(), &noMemory);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, big.size());
    EXPECT_EQ(b->data[big.size() - 1], 9);
    pool.putData(b);
    GameVideoDecoderData* again = pool.getData(small.data(), small.size(), &noMemory);
    // The other 23 buffers are still held, so the one just returned is the only one free; it keeps
    // its large capacity while length follows the new data.
    ASSERT_EQ(again, b) << "the 2 MiB buffer serves a smaller frame";
    EXPECT_EQ(again->length, small.size());
    // Still 24 after the large frame: the bigger buffer took the place of a pooled one and did not
    // add to the count.
    EXPECT_EQ(pool.made(), 24);
    pool.putData(again);
    for (GameVideoDecoderData* h : held) pool.putData(h);
}

}  // namespace
}  // namespace cg::client::game
