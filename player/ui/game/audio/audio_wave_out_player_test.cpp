/*
 * Drives the players against a fake audio system, so that buffers finish when a test asks for it
 * and the played bytes can be compared exactly. Each completion makes the output thread refill
 * that buffer from the ring, so written sound comes out only after the four silent start-up
 * buffers, from byte 4 * 4096 on. The sound tests therefore write first, play in rounds of four
 * and then look at the played bytes. GameAudioPlayer is checked over the same fake.
 */
#include "player/ui/game/audio/audio_wave_out_player.h"

#include "platform/audio/fake_audio_system.h"
#include "player/ui/game/audio/game_audio_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using morva::platform::audio::ScopedFakeAudioSystem;

constexpr int kWaitMs = 10000;

class WaveOutPlayerTest : public ::testing::Test {
protected:
    // Plays n queued buffers and waits until the output has queued all four
    // again (each refill is the output thread's answer to a completion).
    void playBuffers(int n) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        for (int i = 0; i < n; ++i) ASSERT_TRUE(m_system.output().playOne(kWaitMs));
        // Without this wait a write that follows could reach the ring before the last refill, and
        // whether that buffer holds sound or silence would depend on timing.
        ASSERT_TRUE(m_system.output().waitForQueued(4, kWaitMs));
    }

    // As a fixture member it outlives the players declared in the test bodies, whose output
    // threads use it until they are joined. Each test gets a new fixture, so the open and close
    // counts start afresh.
    ScopedFakeAudioSystem m_system;
};

// The period 251 does not divide 4096, so neighbouring chunks differ: they start at 0, 80 and 160.
// A period of 256 would make all chunks equal and hide a swapped or repeated one.
std::vector<uint8_t> ramp(size_t length, size_t start = 0) {
    std::vector<uint8_t> r(length);
    for (size_t i = 0; i < length; ++i) r[i] = static_cast<uint8_t>((start + i) % 251);
    return r;
}

TEST_F(WaveOutPlayerTest, PlaysARampInOrderIn4096ByteChunksWithSilenceWhenStarved) {
    WaveOutPlayer player;
    ASSERT_TRUE(player.open(2, 44100));
    ASSERT_TRUE(m_system.output().waitForQueued(4, kWaitMs));
    EXPECT_EQ(m_system.output().format().channels, 2);
    EXPECT_EQ(m_system.output().format().sampleRate, 44100);
    EXPECT_EQ(m_system.output().format().bitsPerSample, 16);

    const auto data = ramp(12288);
    ASSERT_TRUE(player.write(data.data(), 10000));  // 2 chunks and 1808 bytes
    playBuffers(4);                                 // the four start-up silences
    playBuffers(4);                                 // ramp, ramp, silence, silence
    ASSERT_TRUE(player.write(data.data() + 10000, 2288));
    playBuffers(4);  // refilled while the ring held 1808 bytes: silence
    playBuffers(4);  // the 1808 waiting bytes and the new ones make one more

    const auto played = m_system.output().played();
    for (size_t size : m_system.output().playedSizes()) EXPECT_EQ(size, 4096u);
    ASSERT_EQ(played.size(), 16u * 4096);
    const std::vector<uint8_t> silence(4096, 0);
    auto chunk = [&](int i) {
        return std::vector<uint8_t>(played.begin() + i * 4096, played.begin() + (i + 1) * 4096);
    };
    auto rampChunk = [&](int i) {
        return std::vector<uint8_t>(data.begin() + i * 4096, data.begin() + (i + 1) * 4096);
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(chunk(i), silence) << i;
    EXPECT_EQ(chunk(4), rampChunk(0));
    EXPECT_EQ(chunk(5), rampChunk(1));
    EXPECT_EQ(chunk(6), silence);
    EXPECT_EQ(chunk(7), silence);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(chunk(i), silence) << i;
    // The second write brings the ring to 1808 + 2288 = 4096 bytes, one full buffer. It is taken
    // by the first refill of the third round and so played first in the fourth, as chunk 12.
    EXPECT_EQ(chunk(12), rampChunk(2));
    EXPECT_EQ(chunk(13), silence);
    player.close();
    EXPECT_TRUE(player.stopped());
    EXPECT_EQ(m_system.output().closes(), 1);
}

TEST_F(WaveOutPlayerTest, WriteLimits) {
    WaveOutPlayer player;
    const auto data = ramp(20000);
    EXPECT_FALSE(player.write(data.data(), 16)) << "closed";
    ASSERT_TRUE(player.open(1, 48000));
    EXPECT_FALSE(player.write(data.data(), 15));
    EXPECT_FALSE(player.write(nullptr, 100));
    // No buffer completes before playBuffers, so these 16 bytes stay in the ring. The next write
    // finds 16368 bytes free and is cut from 19984 to that.
    EXPECT_TRUE(player.write(data.data(), 16));
    // More than the free space: only what fits is queued, still true.
    EXPECT_TRUE(player.write(data.data() + 16, 20000 - 16));
    ASSERT_TRUE(m_system.output().waitForQueued(4, kWaitMs));
    // Twenty buffers in all: 4 silent from start-up, 4 with the 16384 queued bytes and 12 silent
    // again.
    playBuffers(4);
    playBuffers(4);
    playBuffers(4);
    playBuffers(4);
    playBuffers(4);
    const auto played = m_system.output().played();
    ASSERT_EQ(played.size(), 20u * 4096);
    // The 16384 bytes that fitted, in order, then silence.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16384, played.begin() + 4 * 4096));
    EXPECT_EQ(std::count(played.begin() + 8 * 4096, played.end(), 0), 12 * 4096);
}

// A block that only partly fits is cut at a sample frame: a cut inside a
// frame would move every later sample into the other channel.
TEST_F(WaveOutPlayerTest, AWriteThatDoesNotFitKeepsWholeSampleFrames) {
    // Each pair fills the ring to exactly 16384 bytes. For {2, 16382, 16} the first write is cut
    // to 16380, a multiple of 4, and the second to the 4 bytes left. For {2, 16386, 64} the first
    // fills the ring and the second queues nothing, yet still returns true.
    struct Case {
        int channels;
        int first, second;  // bytes of the two writes
    } const cases[] = {{2, 16382, 16}, {2, 16386, 64}, {1, 16383, 17}, {2, 8190, 8198}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " ch, " << c.first << " + " << c.second);
        WaveOutPlayer player;
        ASSERT_TRUE(player.open(c.channels, 44100));
        ASSERT_TRUE(m_system.output().waitForQueued(4, kWaitMs));
        // Left samples are 0x1111, right 0x2222 (mono: 0x1234), frame after
        // frame from the start of each write.
        auto frames = [&](int bytes) {
            std::vector<uint8_t> b(static_cast<size_t>(bytes));
            for (int i = 0; i + 1 < bytes; i += 2) {
                const int sample = i / 2;
                const uint16_t v = c.channels == 1 ? 0x1234 : (sample % 2 == 0 ? 0x1111 : 0x2222);
                b[i] = static_cast<uint8_t>(v);
                b[i + 1] = static_cast<uint8_t>(v >> 8);
            }
            // An odd last byte belongs to no whole sample; its own value makes it show up if it is
            // ever queued.
            if (bytes % 2) b.back() = 0x99;
            return b;
        };
        const auto a = frames(c.first), b = frames(c.second);
        // All cases share one fake output, so the check skips what was played before this case's
        // sound.
        const size_t before = m_system.output().played().size();
        ASSERT_TRUE(player.write(a.data(), c.first));
        ASSERT_TRUE(player.write(b.data(), c.second));
        // Start-up silence, then the four buffers of sound, then silence from the drained ring.
        for (int i = 0; i < 3; ++i) playBuffers(4);
        const auto played = m_system.output().played();
        const int frameBytes = c.channels * 2;
        int checked = 0;
        for (size_t off = before; off + frameBytes <= played.size(); off += frameBytes) {
            const uint16_t first = static_cast<uint16_t>(played[off] | (played[off + 1] << 8));
            if (c.channels == 1) {
                if (first != 0) {
                    EXPECT_EQ(first, 0x1234) << "at " << off;
                }
            } else {
                const uint16_t second = static_cast<uint16_t>(played[off + 2] | (played[off + 3] << 8));
                // Only a frame that is zero in both channels counts as silence. A half-empty
                // frame, as a bad cut would leave, goes on to the asserts and fails.
                if (first == 0 && second == 0) continue;
                ASSERT_EQ(first, 0x1111) << "at " << off;
                ASSERT_EQ(second, 0x2222) << "at " << off;
            }
            ++checked;
        }
        // Guards against a pass with no sound at all: a stereo case queues 16384 / 4 = 4096
        // frames.
        EXPECT_GT(checked, 4000);
        player.close();
    }
}

TEST_F(WaveOutPlayerTest, OpenLimitsAndRunningPlayer) {
    WaveOutPlayer player;
    EXPECT_FALSE(player.open(3, 44100));
    EXPECT_FALSE(player.open(0, 44100));
    EXPECT_FALSE(player.open(2, 0));
    EXPECT_FALSE(player.open(1, 96001));
    EXPECT_EQ(player.channels(), 2);
    EXPECT_EQ(player.sampleRate(), 44100) << "a refused open keeps the values";
    // Values out of range are refused before an output is created, so the device is never reached.
    EXPECT_EQ(m_system.output().opens(), 0);
    ASSERT_TRUE(player.open(1, 96000));
    EXPECT_TRUE(player.open(2, 8000)) << "already running: the values are ignored";
    EXPECT_EQ(player.channels(), 1);
    EXPECT_EQ(player.sampleRate(), 96000);
    EXPECT_EQ(m_system.output().opens(), 1);
    player.close();
    // The first close cleared the context, so the second returns at once and the device is still
    // closed only once.
    player.close();
    EXPECT_EQ(m_system.output().closes(), 1);
}

// close right after open waits for the output thread to open the device,
// start it and shut it down again; nothing is left running.
TEST_F(WaveOutPlayerTest, CloseRightAfterOpenWaitsForTheThread) {
    for (int i = 0; i < 20; ++i) {
        WaveOutPlayer player;
        ASSERT_TRUE(player.open(2, 44100));
        player.close();
        EXPECT_TRUE(player.stopped());
        EXPECT_FALSE(m_system.output().isOpen());
    }
    EXPECT_EQ(m_system.output().opens(), 20);
    EXPECT_EQ(m_system.output().closes(), 20);
}

// A device that cannot be opened makes open fail, instead of a player that
// looks open and stays silent.
TEST_F(WaveOutPlayerTest, ADeviceThatFailsToOpenMakesOpenFail) {
    // The output thread answers false and ends; open then joins it and puts back 2 channels and
    // 44100 Hz.
    m_system.output().setFailOpen(true);
    WaveOutPlayer player;
    EXPECT_FALSE(player.open(1, 22050));
    EXPECT_TRUE(player.stopped());
    EXPECT_EQ(player.channels(), 2);
    EXPECT_EQ(player.sampleRate(), 44100);
    const auto data = ramp(64);
    EXPECT_FALSE(player.write(data.data(), 64));
    player.close();

    GameAudioPlayer game;
    EXPECT_FALSE(game.open(2, 2, 3, 48000));
    EXPECT_FALSE(game.isOpen());
    // Unlike WaveOutPlayer, which returns to its defaults, a failed open here leaves the fields at
    // 0.
    EXPECT_EQ(game.format(), 0);
    EXPECT_EQ(game.sampleRate(), 0);

    m_system.output().setFailOpen(false);
    EXPECT_TRUE(player.open(1, 22050)) << "a later open with a device works";
    player.close();
}

TEST_F(WaveOutPlayerTest, GameAudioPlayerFormatRules) {
    GameAudioPlayer p;
    EXPECT_EQ(p.format(), 0);
    EXPECT_EQ(p.channels(), 2);
    EXPECT_EQ(p.channelLayout(), 3);
    EXPECT_EQ(p.sampleRate(), 44100);
    EXPECT_FALSE(p.open(1, 2, 3, 44100)) << "format 1";
    EXPECT_FALSE(p.open(2, 17, 4, 44100));
    EXPECT_FALSE(p.open(2, 2, 3, 0));
    EXPECT_EQ(p.sampleRate(), 44100) << "refused values change nothing";

    // Six channels pass the 1..16 check here, so the fields are set before WaveOutPlayer refuses
    // them; the close that follows zeroes them.
    EXPECT_FALSE(p.open(2, 6, 4, 48000)) << "more than two channels fail in the output";
    EXPECT_FALSE(p.isOpen());
    EXPECT_EQ(p.format(), 0);
    EXPECT_EQ(p.channels(), 0);
    EXPECT_EQ(p.channelLayout(), 0);
    EXPECT_EQ(p.sampleRate(), 0);

    ASSERT_TRUE(p.open(2, 2, 3, 48000));
    EXPECT_TRUE(p.open(2, 2, 3, 48000));
    EXPECT_FALSE(p.open(2, 1, 3, 48000));
    EXPECT_FALSE(p.open(2, 2, 4, 48000));
    EXPECT_FALSE(p.open(2, 2, 3, 44100));
    EXPECT_EQ(p.channels(), 2);
    EXPECT_EQ(p.sampleRate(), 48000);
    EXPECT_EQ(m_system.output().opens(), 1);

    const auto data = ramp(4096);
    const void* planes[1] = {data.data()};
    int sizes[1] = {4096};
    // One full buffer of sound: the first refill takes it, so it is the fifth buffer played, after
    // the four silent ones.
    EXPECT_TRUE(p.write(planes, sizes));
    playBuffers(4);
    ASSERT_TRUE(m_system.output().playOne(kWaitMs));
    const auto played = m_system.output().played();
    ASSERT_EQ(played.size(), 5u * 4096);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), played.begin() + 4 * 4096));
    p.close();
    EXPECT_FALSE(p.write(planes, sizes));
    EXPECT_EQ(m_system.output().closes(), 1);
    EXPECT_TRUE(p.open(2, 1, 4, 22050)) << "a closed player opens again";
    p.close();
}

}  // namespace
