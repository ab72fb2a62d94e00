// Game sound from the fake game server to the speaker: AAC audio frames
// over a real loopback connection through the relay proxy, read by the
// game protocol, decoded by the stream's GameAudioDecoder and played by a
// GameAudioPlayer into a recording output that plays in real time.

#include "gamelink/audio/game_audio_decoder.h"
#include "gamelink/game/game_protocol.h"
#include "gamelink/gamebase/game_test_support.h"
#include "platform/audio/fake_audio_system.h"
#include "player/ui/game/audio/game_audio_player.h"
#include "tests/peers/game_server/fake_game_server.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/peers/testbed/testbed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace cg::client::game {
namespace {

using morva::platform::audio::ScopedFakeAudioSystem;

constexpr int kWaitMs = 20000;

// What the game manager does with decoded sound: one player per stream,
// opened with the stream's format at its first block.
class Speaker : public GameAudioDecoderCallback {
public:
    void onAudioFrameDecoded(int, int format, int channels, int, int, int sampleRate, const void** data,
                             int* length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_player.isOpen() && !m_player.open(format, channels, channels == 2 ? 3 : 4, sampleRate)) return;
        m_player.write(data, length);
        m_bytes += length[0];
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_player.close();
    }
    int64_t bytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    GameAudioPlayer m_player;
    int64_t m_bytes = 0;
};

struct StreamCase {
    int sampleRate;
    int channels;
};

class GameAudioE2E : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GameAudioE2E, ServerStreamPlaysAtItsRateAndChannelCount) {
    const StreamCase c = GetParam();
    testing::ScopedSettings settings;
    ScopedFakeAudioSystem sound;
    sound.output().startRealTime();

    testbed::Testbed bed;
    ASSERT_TRUE(bed.start());

    Speaker speaker;
    GameAudioDecoder decoder;
    ASSERT_TRUE(decoder.open(1, GameAudioDecoder::kCodecAac, c.channels, c.sampleRate, &speaker));
    GameProtocol protocol;
    protocol.addAudioListener(&decoder);
    cg::client::error::ErrorHelper error;
    ASSERT_TRUE(bed.open(protocol, error, "key"));
    ASSERT_TRUE(bed.auth.waitAuthorised(kWaitMs));

    // The server sends its stream as a game does: one frame per frame time
    // (1024 samples), with a frame of another stream in between.
    const int frames = 60;
    const auto tone = media::aacToneFrames(c.sampleRate, c.channels, 1000.0, frames);
    ASSERT_EQ(tone.size(), static_cast<size_t>(frames));
    const auto frameTime = std::chrono::microseconds(1024LL * 1000000 / c.sampleRate);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        bed.server.send(game_server::audioFrame(1, tone[i]));
        if (i == 10) bed.server.send(game_server::audioFrame(2, tone[i]));
        next += frameTime;
        std::this_thread::sleep_until(next);
    }
    const int64_t expected = int64_t{frames} * 1024 * c.channels * 2;
    ASSERT_TRUE(testing::waitUntil([&] { return speaker.bytes() >= expected; }, kWaitMs)) << speaker.bytes();
    EXPECT_EQ(speaker.bytes(), expected) << "the other stream's frame is not decoded here";
    // Played out through the ring: wait until the device has had it all.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return sound.output().played().size() >= static_cast<size_t>(expected) + 4 * 4096; }, kWaitMs));

    protocol.shutdown();
    speaker.close();
    sound.output().stopRealTime();
    decoder.close();

    EXPECT_EQ(sound.output().format().sampleRate, c.sampleRate);
    EXPECT_EQ(sound.output().format().channels, c.channels);
    const auto played = sound.output().played();
    std::vector<int16_t> pcm(played.size() / 2);
    std::memcpy(pcm.data(), played.data(), pcm.size() * 2);
    for (int ch = 0; ch < c.channels; ++ch) {
        const double on = media::tonePower(pcm, c.channels, ch, c.sampleRate, 1000.0);
        const double off = media::tonePower(pcm, c.channels, ch, c.sampleRate, 1370.0);
        EXPECT_GT(on, 0.005) << "channel " << ch;
        EXPECT_LT(off, on / 20) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GameAudioE2E,
                         ::testing::Values(StreamCase{48000, 2}, StreamCase{44100, 1}));

}  // namespace
}  // namespace cg::client::game
