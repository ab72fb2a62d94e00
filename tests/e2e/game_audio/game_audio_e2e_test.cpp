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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

struct ToneFigures {
    int soundBuffers = 0;
    std::vector<double> on, off;  // per channel: 1000 Hz and a frequency beside it
};

// The player hands the device a buffer of silence whenever its ring runs dry
// (the stream arriving late on a busy machine), and each such gap shifts the
// tone's phase, so one measure over the whole recording can cancel itself
// out. The tone is measured in each buffer the device played that holds
// sound, and the figures averaged.
ToneFigures measureTone(const std::vector<uint8_t>& played, const std::vector<size_t>& sizes,
                        const StreamCase& c) {
    ToneFigures f;
    f.on.assign(c.channels, 0.0);
    f.off.assign(c.channels, 0.0);
    size_t at = 0;
    for (size_t size : sizes) {
        if (at + size > played.size()) break;
        std::vector<int16_t> pcm(size / 2);
        std::memcpy(pcm.data(), played.data() + at, pcm.size() * 2);
        at += size;
        if (std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; })) continue;
        ++f.soundBuffers;
        for (int ch = 0; ch < c.channels; ++ch) {
            f.on[ch] += media::tonePower(pcm, c.channels, ch, c.sampleRate, 1000.0);
            f.off[ch] += media::tonePower(pcm, c.channels, ch, c.sampleRate, 1370.0);
        }
    }
    for (int ch = 0; ch < c.channels && f.soundBuffers > 0; ++ch) {
        f.on[ch] /= f.soundBuffers;
        f.off[ch] /= f.soundBuffers;
    }
    return f;
}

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
    const ToneFigures heard = measureTone(sound.output().played(), sound.output().playedSizes(), c);
    ASSERT_GE(heard.soundBuffers, 4) << "most of what the device played was silence";
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_GT(heard.on[ch], 0.005) << "channel " << ch;
        EXPECT_LT(heard.off[ch], heard.on[ch] / 20) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GameAudioE2E,
                         ::testing::Values(StreamCase{48000, 2}, StreamCase{44100, 1}));

}  // namespace
}  // namespace cg::client::game
