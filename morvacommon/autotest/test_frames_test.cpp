/*
 * Checks the frame format byte by byte, then that the reader gives the same frames however the
 * stream is split and stops at a length above the cap. Expected bytes are written out by hand, so
 * an error shared by builder and reader would still show. The later tests build their input with
 * buildTestFrame and so lean on the first.
 */
#include "morvacommon/autotest/test_frames.h"

#include "morvacommon/autotest/gamelinktest.pb.h"

#include <gtest/gtest.h>

namespace {

using cg::client::test::buildTestFrame;
using cg::client::test::TestFrame;
using cg::client::test::TestFrameReader;
namespace pb = cg::client::test;

// Takes ints so values such as 0xC3 can be listed without a narrowing error where char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(TestFrames, WireFormsOfTheProtocolsSmallestFrames) {
    // GameEnd has nothing set and serializes to no bytes, so the frame is just its header: type
    // 301 as 01 2D, length 0.
    EXPECT_EQ(buildTestFrame(pb::MT_GAME_END, pb::GameEnd().SerializeAsString()),
              bytes({0x01, 0x2D, 0, 0, 0, 0}));

    pb::InputMouseWheel wheel;
    wheel.set_z(-1);
    const std::string payload = wheel.SerializeAsString();
    EXPECT_EQ(payload, bytes({0x08, 0x01})) << "field 1, zigzag 1";
    // Type 3006 is 0x0BBE; the length counts the two payload bytes, not the header.
    EXPECT_EQ(buildTestFrame(pb::MT_INPUT_MOUSEWHEEL, payload), bytes({0x0B, 0xBE, 0, 0, 0, 2, 0x08, 0x01}));
    pb::InputMouseWheel back;
    ASSERT_TRUE(back.ParseFromString(bytes({0x08, 0x01})));
    EXPECT_EQ(back.z(), -1);

    // A string that is not UTF-8 fails the whole message.
    pb::LoginParams login;
    // 0x0A is field 1 with a length, 2 its size; 0xC3 needs a continuation byte and 0x28 is none.
    EXPECT_FALSE(login.ParseFromString(bytes({0x0A, 0x02, 0xC3, 0x28})));
}

TEST(TestFrames, ReaderTakesEveryWholeFrameInOrderWhateverTheSplit) {
    pb::GameBegin begin;
    begin.set_id("g1");
    begin.set_threshold(0.5);
    const std::string stream = buildTestFrame(pb::MT_GAME_BEGIN, begin.SerializeAsString()) +
                               buildTestFrame(pb::MT_GAME_END, "") +
                               buildTestFrame(pb::MT_INPUT_MOUSEWHEEL, bytes({0x08, 0x01}));
    // Every cut of the stream into two messages, and the stream in one.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        TestFrameReader reader;
        std::vector<TestFrame> frames;
        ASSERT_EQ(reader.append(stream.data(), cut, frames), TestFrameReader::Result::kOk);
        // Frames complete after the first part alone; there must be fewer than three unless that
        // part was the whole stream.
        const size_t early = frames.size();
        ASSERT_EQ(reader.append(stream.data() + cut, stream.size() - cut, frames),
                  TestFrameReader::Result::kOk);
        ASSERT_EQ(frames.size(), 3u) << "cut " << cut;
        EXPECT_EQ(frames[0].type, pb::MT_GAME_BEGIN);
        EXPECT_EQ(frames[1].type, pb::MT_GAME_END);
        EXPECT_TRUE(frames[1].payload.empty());
        EXPECT_EQ(frames[2].payload, bytes({0x08, 0x01}));
        EXPECT_EQ(reader.buffered(), 0u);
        if (cut < stream.size()) {
            EXPECT_LT(early, 3u) << "a frame handled before its last byte, cut " << cut;
        }
    }
    // The first 5 bytes of a header alone handle nothing; the sixth does.
    TestFrameReader reader;
    std::vector<TestFrame> frames;
    // The last frame is 6 header and 2 payload bytes, so size - 8 is where it starts.
    reader.append(stream.data() + stream.size() - 8, 5, frames);
    EXPECT_TRUE(frames.empty());
}

TEST(TestFrames, AnnouncedLengthAboveTheCapFailsTheStream) {
    TestFrameReader reader;
    std::vector<TestFrame> frames;
    const std::string ok = buildTestFrame(pb::MT_GAME_END, "");
    // 17 MiB announced, behind a good frame in the same message.
    const std::string huge = ok + bytes({0x01, 0x2D, 0x01, 0x10, 0x00, 0x00}) + std::string(100, 'x');
    EXPECT_EQ(reader.append(huge.data(), huge.size(), frames), TestFrameReader::Result::kTooLarge);
    EXPECT_EQ(frames.size(), 1u) << "the whole frame before it still counts";
    // Emptied so the check after the next append sees only new frames.
    frames.clear();
    EXPECT_EQ(reader.refusedLength(), 17u * 1024 * 1024);
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(reader.append(ok.data(), ok.size(), frames), TestFrameReader::Result::kTooLarge);
    EXPECT_TRUE(frames.empty());
    // Exactly the cap is a frame like any other (it waits for its bytes).
    reader.reset();
    // 0x01000000 is 16 MiB, equal to the cap, and the reader refuses only what exceeds it; the 6
    // header bytes stay buffered.
    const std::string atCap = bytes({0x01, 0x2D, 0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(reader.append(atCap.data(), atCap.size(), frames), TestFrameReader::Result::kOk);
    EXPECT_EQ(reader.buffered(), 6u);
}

}  // namespace
