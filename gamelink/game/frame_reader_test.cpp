// The frame reader against frames written by the game server peer's own
// encoder, fed in blocks as the transport delivers them.

#include "gamelink/game/frame_reader.h"

#include "gamelink/base/gamelink_errors.h"
#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/gamebase/game_test_support.h"
#include "tests/peers/game_server/game_server_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace cg::client::game {
namespace {

using game_server::Bytes;
using testing::ServiceRecorder;

// One dispatch as a listener saw it: the list, and the payload read with
// the length its own header gives.
struct Dispatch {
    char kind;  // 'C' control, 'O' output, 'K' crypto, 'I' IME, 'A' audio, 'V' video
    Bytes payload;
    // Stays -1 for each kind but video, the only callback here that is handed a time.
    int64_t receiveTimeMs = -1;
};

// One object stands on six listener lists, so the order of `got` is the order of dispatch across
// lists. Payloads are copied during the call, and the checks do not depend on the reader's pointer
// afterwards.
class Recorder : public GameProtocolControlListener,
                 public GameProtocolOutputListener,
                 public GameProtocolCryptoListener,
                 public GameProtocolImeListener,
                 public GameProtocolAudioListener,
                 public GameProtocolVideoListener {
public:
    std::vector<Dispatch> got;

    void onControl(const uint8_t* p) override { body('C', p); }
    void onOutput(const uint8_t* p) override { body('O', p); }
    void onEncrypt(const uint8_t* p) override { body('K', p); }
    void onIme(const uint8_t* p) override { body('I', p); }
    void onAudio(const uint8_t* p) override { withHeader('A', p, 16, 12, -1); }
    void onVideo(const uint8_t* p, int64_t t) override { withHeader('V', p, 192, 48, t); }
    void setNetProto(int) override {}

private:
    static uint32_t u32(const uint8_t* p) { return game_server::getU32(p); }
    // The payload starts with a 4-byte header whose bytes 2 and 3 hold the body length, low byte
    // first. A 20-byte body gives 4 + 20 = 24 bytes copied. Because the length comes from the
    // payload itself, comparing with payloadOf also checks that field.
    void body(char kind, const uint8_t* p) {
        const size_t len = 4 + (p[2] | (p[3] << 8));
        got.push_back({kind, Bytes(p, p + len)});
    }
    // Video and audio keep a 32-bit data length inside a longer header: at offset 48 of 192 bytes
    // for video, at 12 of 16 for audio. With 9800 bytes of video data this copies 192 + 9800 =
    // 9992 bytes.
    void withHeader(char kind, const uint8_t* p, size_t header, size_t lengthAt, int64_t t) {
        const size_t len = header + u32(p + lengthAt);
        got.push_back({kind, Bytes(p, p + len), t});
    }
};

// Joins frames and junk into one buffer, so that a single feed can deliver them in the same block.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Steps by 7 and wraps at 256, so neighbouring bytes differ and a shifted or truncated copy shows
// up in a comparison. Seed 1 gives 1, 8, 15.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Cuts the 16-byte frame header and the 8-byte trailer, leaving what a listener receives. The
// frame must hold at least 24 bytes.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 16, frame.end() - 8); }

class FrameReaderTest : public ::testing::Test {
protected:
    // Only the data list stays empty. The lists are filled after the reader is built, which works
    // because it holds a reference to them and not a copy.
    FrameReaderTest() {
        lists.control.push_back(&recorder);
        lists.output.push_back(&recorder);
        lists.crypto.push_back(&recorder);
        lists.ime.push_back(&recorder);
        lists.audio.push_back(&recorder);
        lists.video.push_back(&recorder);
        reader.setProtoStreamWriter([this](const void* data, int length) {
            const auto* p = static_cast<const uint8_t*>(data);
            // The block is recorded before the result is returned, so `dumps` counts refused
            // hand-overs as well as successful ones.
            dumps.emplace_back(p, p + length);
            // Read at each call through `this`, so a test can switch from refusal to success
            // midway.
            return dumpResult;
        });
    }

    // Hands bytes to the reader as the transport would, `block` at a time.
    void feed(const Bytes& bytes, size_t block = 0) {
        // Zero means one block holding everything. Empty input leaves the block size at zero, but
        // the loop below then never runs.
        if (block == 0) block = bytes.size();
        for (size_t pos = 0; pos < bytes.size(); pos += block) {
            // The last block may be shorter than the others.
            const int n = static_cast<int>(std::min(block, bytes.size() - pos));
            // A failed ASSERT here leaves only this helper; the calling test carries on with its
            // own checks.
            ASSERT_TRUE(reader.appendCacheAndCheck(bytes.data() + pos, n));
            reader.consumeFrames(bytes.data() + pos, n);
        }
    }

    ServiceRecorder services;
    // Declared before `reader`, which keeps a reference to it: members are built in this order and
    // destroyed in reverse, so the lists outlive the reader.
    GameProtocolListeners lists;
    Recorder recorder;
    GameFrameReader reader{lists};
    std::vector<Bytes> dumps;
    bool dumpResult = true;
};

TEST_F(FrameReaderTest, TwoFramesInOneBlockAreBothDispatchedInOrder) {
    const Bytes control = game_server::bodyFrame(3, 9, pattern(20, 1));
    const Bytes ime = game_server::bodyFrame(6, 1, pattern(8, 2));
    // The frames take 24 + 4 + 20 = 48 and 24 + 4 + 8 = 36 bytes, so a single consumeFrames call
    // has to go round twice.
    feed(concat({control, ime}));
    ASSERT_EQ(2u, recorder.got.size());
    EXPECT_EQ('C', recorder.got[0].kind);
    EXPECT_EQ(payloadOf(control), recorder.got[0].payload);
    EXPECT_EQ('I', recorder.got[1].kind);
    EXPECT_EQ(payloadOf(ime), recorder.got[1].payload);
    EXPECT_EQ(0u, reader.size());
}

TEST_F(FrameReaderTest, FrameSplitOverAHundredBlocksIsDispatchedOnceWithItsFirstBytesTime) {
    const Bytes video = game_server::videoFrame(4, pattern(9800, 3));
    // 16 header + 192 video header + 9800 data + 8 trailer bytes.
    ASSERT_EQ(10016u, video.size());
    // 10016 / 100 + 1 = 101 bytes per block.
    const size_t block = video.size() / 100 + 1;
    const int64_t before = gameTimeMs();
    // The first block goes in alone, so the two clock readings around it bracket the moment the
    // frame's first bytes arrived.
    feed(Bytes(video.begin(), video.begin() + static_cast<std::ptrdiff_t>(block)));
    const int64_t afterFirst = gameTimeMs();
    // Everything but the final trailer byte, in 99 more blocks; the frame must still be held back.
    feed(Bytes(video.begin() + static_cast<std::ptrdiff_t>(block), video.end() - 1), block);
    EXPECT_TRUE(recorder.got.empty()) << "dispatched before its last byte";
    feed(Bytes(video.end() - 1, video.end()));
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ('V', recorder.got[0].kind);
    EXPECT_EQ(payloadOf(video), recorder.got[0].payload);
    EXPECT_GE(recorder.got[0].receiveTimeMs, before);
    // The upper bound was read before the remaining blocks were fed, so the time handed to the
    // listener has to belong to the first block and not to the one that completed the frame.
    EXPECT_LE(recorder.got[0].receiveTimeMs, afterFirst);
}

TEST_F(FrameReaderTest, JunkBeforeAFrameIsReportedOnceAndTheFrameStillArrives) {
    const Bytes junk = pattern(10, 0x40);
    const Bytes control = game_server::bodyFrame(3, 1, pattern(12, 5));
    const Bytes block = concat({junk, control});
    feed(block);
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ(payloadOf(control), recorder.got[0].payload);
    EXPECT_EQ(1, services.countReports(kProcessBadFrameMagic));
    // Ten junk offsets are passed over in this scan, yet only one line is expected.
    EXPECT_EQ(1, services.countLines("magic number checked failed, expect 0x19901113"));
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(block, dumps[0]) << "the block that brought the wrong magic is dumped";
}

TEST_F(FrameReaderTest, DumpIsHandedOverUntilOneHandOverSucceeds) {
    dumpResult = false;
    // Both junk and a whole frame are in the block, so each feed ends with an empty cache and the
    // next scan begins on junk again.
    const Bytes bad = concat({pattern(20, 0x40), game_server::bodyFrame(3, 1, {})});
    feed(bad);
    EXPECT_FALSE(reader.dumpDone());
    dumpResult = true;
    feed(bad);
    feed(bad);
    // The first hand-over is refused, the second succeeds, and the third feed makes none.
    EXPECT_EQ(2u, dumps.size());
    EXPECT_TRUE(reader.dumpDone());
    EXPECT_EQ(3, services.countReports(kProcessBadFrameMagic)) << "every scan that begins on junk reports";
    EXPECT_EQ(3u, recorder.got.size());
}

TEST_F(FrameReaderTest, WrongVersionAtTheFrontIsLoggedNotReported) {
    Bytes other = game_server::bodyFrame(3, 1, pattern(4, 1));
    // Offset 4 is the version field. The magic before it stays right, so the scan fails on the
    // version alone.
    game_server::putU32(other, 4, 2);
    const Bytes control = game_server::bodyFrame(3, 2, pattern(4, 2));
    feed(concat({other, control}));
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ(payloadOf(control), recorder.got[0].payload);
    EXPECT_EQ(1, services.countLines("message version not match expect 1 but actual 2", kLogError));
    EXPECT_EQ(0, services.countReports(kProcessBadFrameMagic));
    EXPECT_TRUE(dumps.empty());
}

TEST_F(FrameReaderTest, HeaderAnnouncingMoreThanTheLimitIsSkippedForTheFrameInsideIt) {
    const Bytes inner = game_server::bodyFrame(4, 3, pattern(40, 9));
    Bytes huge = game_server::bodyFrame(3, 1, {});
    // Offset 8 is the total length, set here to one above the 0xA00000 limit. A reader that
    // believed it would wait for about 10 MB and never reach the inner frame.
    game_server::putU32(huge, 8, 0xA00001);
    // The oversized header's own trailer bytes are cut: only its 16 header
    // bytes stand before the real frame.
    huge.resize(16);
    feed(concat({huge, inner}));
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ('O', recorder.got[0].kind);
    EXPECT_EQ(payloadOf(inner), recorder.got[0].payload);
}

TEST_F(FrameReaderTest, FramesAtTheReadLimitAreTakenAndOneByteMoreIsNot) {
    const size_t limit = 0xA00000;
    // Subtracting the 24 envelope bytes and the 192-byte video header makes the whole frame
    // exactly 0xA00000 bytes. The 0x5A fill contains no start magic, so the scan meets no false
    // start in the data.
    const Bytes atLimit = game_server::videoFrame(1, Bytes(limit - 24 - 192, 0x5A));
    ASSERT_EQ(limit, atLimit.size());
    feed(atLimit, 64 * 1024);
    ASSERT_EQ(1u, recorder.got.size());

    const Bytes over = game_server::videoFrame(2, Bytes(limit - 24 - 192 + 1, 0x5A));
    const Bytes marker = game_server::bodyFrame(3, 1, pattern(4, 1));
    // The oversized header is rejected as soon as it is scanned, and its data then passes through
    // as junk in 64 KiB blocks until the marker is found.
    feed(concat({over, marker}), 64 * 1024);
    ASSERT_EQ(2u, recorder.got.size());
    EXPECT_EQ('C', recorder.got[1].kind) << "only the marker after the oversized frame arrives";
    EXPECT_LE(reader.size(), 16u);
}

// A bad trailer removes the frame with the junk before it; the valid frame
// already held behind it is dispatched from the same block.
TEST_F(FrameReaderTest, ValidFrameBehindABadTrailerDoesNotWaitForMoreInput) {
    Bytes bad = game_server::bodyFrame(3, 1, pattern(16, 4));
    // The header still says 44 bytes (24 + 4 + 16) while the trailer now says 45. The trailer's
    // own magic is untouched, so the length comparison is what fails.
    game_server::putU32(bad, bad.size() - 8, static_cast<uint32_t>(bad.size() + 1));
    const Bytes good = game_server::bodyFrame(5, 2, pattern(6, 8));
    feed(concat({pattern(3, 0x70), bad, good}));
    ASSERT_EQ(1u, recorder.got.size());
    EXPECT_EQ('K', recorder.got[0].kind);
    EXPECT_EQ(payloadOf(good), recorder.got[0].payload);
    EXPECT_EQ(1, services.countLines("magic number checked failed, expect 0x20200413"));
    // The 3 junk bytes and the 44-byte bad frame are removed, and the 34-byte good frame is
    // dispatched, all from one call.
    EXPECT_EQ(0u, reader.size());
}

// Frames that pass the envelope but not their type's checks are consumed
// without dispatch, counted and logged; the frame behind each still arrives.
TEST_F(FrameReaderTest, FramesFailingTheirTypeChecksAreDroppedCountedAndLogged) {
    // Takes the frame by value, so the edit is made on a copy that becomes the table entry.
    auto withU16 = [](Bytes f, size_t at, uint16_t v) {
        game_server::putU16(f, at, v);
        return f;
    };
    constexpr uint64_t GameFrameDrops::*kLengths = &GameFrameDrops::badLengths;
    constexpr uint64_t GameFrameDrops::*kUnknown = &GameFrameDrops::unknownType;
    constexpr uint64_t GameFrameDrops::*kVersion = &GameFrameDrops::badVersion;
    // Offset 18 is the inner body length, 16 + 2. In the first case it says 9 for a 10-byte body,
    // so 4 + 9 = 13 does not match the 14-byte payload, while the envelope length of 38 stays
    // right. The video case edits the low half of the data length at 16 + 48, writing 49 for 50
    // bytes.
    const struct {
        const char* name;
        Bytes frame;
        const char* log;  // the expected line
        int level;
        // A pointer to member lets each row name the one counter that has to move.
        uint64_t GameFrameDrops::*counter;
    } cases[] = {
        {"control body one short", withU16(game_server::bodyFrame(3, 1, pattern(10, 1)), 18, 9),
         "dropped frame of type 3, length 38: inner lengths do not add up", kLogWarning, kLengths},
        {"IME body one long", withU16(game_server::bodyFrame(6, 1, pattern(10, 1)), 18, 11),
         "dropped frame of type 6, length 38: inner lengths", kLogWarning, kLengths},
        {"body payload under 4", game_server::frame(4, pattern(3, 1)), "dropped frame of type 4", kLogWarning,
         kLengths},
        {"empty payload", game_server::frame(3, {}), "dropped frame of type 3, length 24", kLogWarning,
         kLengths},
        {"server type 7", game_server::bodyFrame(7, 1, pattern(8, 1)),
         "dropped frame of type 7, length 36: unknown type", kLogWarning, kUnknown},
        {"video under its header", game_server::frame(1, pattern(191, 1)), "dropped frame of type 1",
         kLogWarning, kLengths},
        {"video data length off", withU16(game_server::videoFrame(1, pattern(50, 1)), 16 + 48, 49),
         "dropped frame of type 1", kLogWarning, kLengths},
        {"video version 3", game_server::videoFrame(1, pattern(50, 1), 3),
         "video protocol not match expect 2 but actual 3", kLogError, kVersion},
        {"audio version 2", game_server::audioFrame(1, pattern(30, 1), 2),
         "audio protocol not match expect 1 but actual 2", kLogError, kVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.got.clear();
        services.clear();
        // The reader and its counters live across all the cases, so only the difference from this
        // snapshot counts.
        const GameFrameDrops before = reader.drops();
        // The marker also ends the run of drops. Without a dispatched frame between cases, the
        // next case's drop would continue the run and its line would not be logged.
        const Bytes marker = game_server::bodyFrame(3, 77, pattern(5, 3));
        feed(concat({c.frame, marker}));
        ASSERT_EQ(1u, recorder.got.size());
        EXPECT_EQ(payloadOf(marker), recorder.got[0].payload);
        EXPECT_EQ(1, services.countLines(c.log, c.level));
        const GameFrameDrops after = reader.drops();
        EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        // With the check above, this shows that no other counter moved.
        EXPECT_EQ(after.total(), before.total() + 1);
        // The envelope was valid, so the scan never began on a wrong magic.
        EXPECT_EQ(0, services.countReports(kProcessBadFrameMagic));
        EXPECT_EQ(0u, reader.size());
    }
}

// A server flooding well-formed envelopes with junk inside after the
// handshake: every frame is counted, one line is logged per run of drops
// (a good frame ends a run), and the good frames still arrive.
TEST_F(FrameReaderTest, JunkFrameFloodIsCountedWithOneLinePerRun) {
    constexpr int kJunkPerRun = 10000;
    // A fixed seed gives the same frames on each run of the test.
    std::mt19937 random(61);
    // Captures the generator by reference, so the second run continues its sequence and differs
    // from the first.
    auto junkRun = [&] {
        Bytes run;
        for (int i = 0; i < kJunkPerRun; ++i) {
            // No type the client knows, or a control frame whose lengths do not add up.
            const uint32_t type = i % 3 == 0 ? 3 : 7 + random() % 100;
            Bytes f = game_server::bodyFrame(type, 1, pattern(8 + random() % 32, 1));
            // The bodies are 8 to 39 bytes long, so an inner length of 1 never matches. Types from
            // 7 to 106 keep their correct lengths and fail on the type alone.
            if (type == 3) game_server::putU16(f, 18, 1);
            run.insert(run.end(), f.begin(), f.end());
        }
        return run;
    };
    const Bytes good = game_server::bodyFrame(3, 77, pattern(5, 3));
    // Blocks of 8192 bytes cut frames at arbitrary places, so a run of drops also has to survive
    // the return from consumeFrames and the wait for the next block.
    feed(concat({junkRun(), good, junkRun(), good}), 8192);
    ASSERT_EQ(2u, recorder.got.size());
    const GameFrameDrops drops = reader.drops();
    std::printf("[ figure ] %llu frames dropped: %llu lengths, %llu unknown type\n",
                static_cast<unsigned long long>(drops.total()),
                static_cast<unsigned long long>(drops.badLengths),
                static_cast<unsigned long long>(drops.unknownType));
    // Each run has 3334 control frames (i = 0, 3, ... 9999) and 6666 of unknown type, which makes
    // 20000 over both runs.
    EXPECT_EQ(drops.total(), 2u * kJunkPerRun);
    EXPECT_GT(drops.badLengths, 0u);
    EXPECT_GT(drops.unknownType, 0u);
    EXPECT_EQ(2, services.countLines("dropped frame of type"));
}

TEST_F(FrameReaderTest, EndlessJunkKeepsOnlyTheLastSixteenBytes) {
    std::mt19937 random(7);
    Bytes junk(1 << 20);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    // Every block also carries the magic with a bad version, so the scan
    // meets candidates as well.
    for (size_t i = 0; i + 8 < junk.size(); i += 4096)
        std::memcpy(&junk[i], "\x13\x11\x90\x19\x07\x00\x00\x00", 8);
    for (size_t pos = 0; pos < junk.size(); pos += 8192) {
        feed(Bytes(junk.begin() + static_cast<std::ptrdiff_t>(pos),
                   junk.begin() + static_cast<std::ptrdiff_t>(pos + 8192)));
        // Checked after each of the 128 blocks, so growth in the middle of the stream fails too,
        // not only a large cache at the end.
        ASSERT_LE(reader.size(), 16u);
    }
    EXPECT_TRUE(recorder.got.empty());
    const Bytes control = game_server::bodyFrame(3, 1, pattern(9, 1));
    // The zeros keep a header fragment left from the junk from running into the real frame. If the
    // kept bytes ended just before the length field, the zeros would complete it as 0, which is
    // below 24 and rejected.
    feed(concat({Bytes(16, 0), control}));
    ASSERT_EQ(1u, recorder.got.size());
}

TEST_F(FrameReaderTest, ControlListenerMayAddAnAudioListenerWhileCalled) {
    // Changes the audio list from inside a control callback, while the reader is still walking the
    // control list.
    struct Adder : GameProtocolControlListener {
        GameProtocolListeners* lists;
        GameProtocolAudioListener* audio;
        void onControl(const uint8_t*) override { lists->audio.push_back(audio); }
    } adder;
    adder.lists = &lists;
    adder.audio = &recorder;
    // With the list emptied, the recorder can get audio only through the adder.
    lists.audio.clear();
    // Placed in front of the recorder, which still gets the control frame as got[0].
    lists.control.insert(lists.control.begin(), &adder);
    // Both frames share a block, so the listener added during the first must be seen by the second
    // within the same consumeFrames call.
    feed(concat({game_server::bodyFrame(3, 5, pattern(4, 1)), game_server::audioFrame(2, pattern(64, 1))}));
    ASSERT_EQ(2u, recorder.got.size());
    EXPECT_EQ('A', recorder.got[1].kind);
}

// The sending limits are narrower than the reading ones: more than the bare 24-byte envelope and
// at most 1048576 bytes, a tenth of the 0xA00000 the reader accepts.
TEST(FrameWriter, TrailerStepRefusesFramesOutsideTheClientLimits) {
    ServiceRecorder services;
    const struct {
        uint32_t total;
        bool ok;
        // Null for the accepted sizes, where it is not read.
        const char* log;
    } cases[] = {
        {24, false, "totalSize is too small,24"},
        {25, true, nullptr},
        {1048576, true, nullptr},
        {1048577, false, "_send_cache bytes:1048577,超过 1048576 bytes"},
    };
    // Reused by all the cases, so the start, header and trailer bytes are written afresh for each
    // size.
    std::vector<uint8_t> buffer(1048577 + 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        services.clear();
        writeFrameStart(buffer.data());
        writeFrameHeader(buffer.data(), 3, c.total);
        // Fills the trailer with a known value, so that a written trailer can be told from an
        // untouched one.
        std::memset(buffer.data() + c.total - 8, 0xEE, 8);
        EXPECT_EQ(c.ok, reviseSendMessageData(buffer.data(), c.total));
        if (c.ok) {
            const Bytes frame(buffer.begin(), buffer.begin() + c.total);
            // The trailer repeats the total length and then carries its own magic in the last four
            // bytes.
            EXPECT_EQ(c.total, game_server::getU32(&frame[c.total - 8]));
            EXPECT_EQ(0x20200413u, game_server::getU32(&frame[c.total - 4]));
            EXPECT_EQ(0x19901113u, game_server::getU32(&frame[0]));
            EXPECT_EQ(1u, game_server::getU32(&frame[4]));
        } else {
            EXPECT_EQ(0xEE, buffer[c.total - 1]) << "a refused frame is left as built";
            EXPECT_EQ(1, services.countLines(c.log, kLogError));
        }
    }
    // A length of 100 is within the limits, so the null pointer alone causes the refusal.
    EXPECT_FALSE(reviseSendMessageData(nullptr, 100));
}

}  // namespace
}  // namespace cg::client::game
