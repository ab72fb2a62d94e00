// A game session's sound end to end: the session brought to the game
// against the fake relay proxy and the fake game server (with its side of
// the handshake), the server announcing an AAC stream and sending it; the
// session's stream decoder (made through the factory the audio module
// installs) decodes it, and the owner plays it with a GameAudioPlayer into a
// recording output that plays in real time, as the game manager does.

#include "gamelink/audio/game_audio_decoder.h"
#include "gamelink/game/streaming_session_test_support.h"
#include "platform/audio/fake_audio_system.h"
#include "player/ui/game/audio/audio_wave_out_player.h"
#include "player/ui/game/audio/game_audio_player.h"
#include "tests/peers/media/aac_tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace cg::client::game {
namespace {

using morva::platform::audio::ScopedFakeAudioSystem;
using testing::RecordingOwner;

constexpr int kWaitMs = 60000;  // a generous net for a loaded machine; the waits end on events

// Records every notice and plays each announced stream.
class SpeakerOwner : public RecordingOwner {
public:
    void onProcessAudioStreamIn(int id, int codec, int v2, int channels, int v3, int v0, int rate,
                                int bits) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto& player = m_players[id];
            if (!player) player = std::make_unique<GameAudioPlayer>();
            player->open(2, channels, channels == 2 ? 3 : 4, rate);
        }
        RecordingOwner::onProcessAudioStreamIn(id, codec, v2, channels, v3, v0, rate, bits);
    }
    void onProcessAudioData(int id, int flag, int v2, int channels, int v3, int v0, int rate, int bits,
                            const void** data, int* length) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_players.find(id);
            if (it != m_players.end()) it->second->write(data, length);
        }
        RecordingOwner::onProcessAudioData(id, flag, v2, channels, v3, v0, rate, bits, data, length);
    }
    void closePlayers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& p : m_players) p.second->close();
    }

private:
    std::mutex m_mutex;
    std::map<int, std::unique_ptr<GameAudioPlayer>> m_players;
};

struct StreamCase {
    int sampleRate;
    int channels;
};

class GameSessionAudioE2E : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GameSessionAudioE2E, AnnouncedStreamDecodesAndPlaysAtItsRateAndChannelCount) {
    const StreamCase c = GetParam();
    // The session's decoders are the audio module's.
    ASSERT_NE(dynamic_cast<GameAudioDecoder*>(makeGameAudioStreamDecoder().get()), nullptr);
    ScopedFakeAudioSystem sound;
    sound.output().startRealTime();

    game_server::FakeGameServer server;
    relay_proxy::FakeRelayProxy proxy;
    SpeakerOwner owner;
    ProcessImpl process;
    server.enableHandshake(game_server::HandshakeScript());
    testing::ScopedSettings settings(server.clientSettings() + "encrypt_off = true\n");
    proxy.backend = server.backend();
    ASSERT_TRUE(proxy.start());
    setenv("NETRELAY_ABILITY_PORT", std::to_string(proxy.port()).c_str(), 1);
    testing::SessionArgs args;
    args.proxyPort = proxy.port();
    ASSERT_TRUE(args.openOn(process, &owner));
    ASSERT_TRUE(owner.waitFor("begin", 1, kWaitMs));
    ASSERT_TRUE(server.waitForBegin(kWaitMs));

    // Stream in: stream id, codec 1 (AAC), channel count, a zero byte, then
    // the sample rate (u32).
    game_server::Bytes body{1, 1, static_cast<uint8_t>(c.channels), 0, 0, 0, 0, 0};
    game_server::putU32(body, 4, static_cast<uint32_t>(c.sampleRate));
    server.send(game_server::bodyFrame(3, 5, body));
    ASSERT_TRUE(owner.waitFor("audio in", 1, kWaitMs));

    const int frames = 50;
    const auto tone = media::aacToneFrames(c.sampleRate, c.channels, 1000.0, frames);
    ASSERT_EQ(tone.size(), static_cast<size_t>(frames));
    const auto frameTime = std::chrono::microseconds(1024LL * 1000000 / c.sampleRate);
    auto next = std::chrono::steady_clock::now();
    for (const auto& t : tone) {
        server.send(game_server::audioFrame(1, t));
        next += frameTime;
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(owner.waitFor("audio data", frames, kWaitMs));
    // Everything written is in the ring or in the device's buffers now: once
    // the device has played that much more, the last of the tone is out.
    // (Counting from the start would count the silence played while the
    // session was still coming up, and cut the tone's end off.)
    const size_t playedAtLastWrite = sound.output().played().size();
    const size_t inFlight =
        WaveOutPlayer::kRingBytes + WaveOutPlayer::kBufferCount * WaveOutPlayer::kBufferBytes;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            return sound.output().played().size() >=
                   playedAtLastWrite + inFlight + WaveOutPlayer::kBufferBytes;
        },
        kWaitMs));
    process.close();
    owner.closePlayers();
    sound.output().stopRealTime();

    for (const auto& e : owner.events("audio data")) {
        ASSERT_EQ(e.values.size(), 8u);
        EXPECT_EQ(e.values[0], 1);
        EXPECT_EQ(e.values[3], c.channels);
        EXPECT_EQ(e.values[6], c.sampleRate);
        EXPECT_EQ(e.bytes.size(), 1024u * c.channels * 2) << "each frame with its real size";
    }
    EXPECT_EQ(sound.output().format().channels, c.channels);
    EXPECT_EQ(sound.output().format().sampleRate, c.sampleRate);
    // The tone is measured in each device buffer on its own and the powers
    // averaged. The device plays a buffer of silence whenever the ring holds
    // less than a buffer when it asks (a frame that came a little late),
    // which shifts the rest of the tone by a whole buffer: at 48 kHz that is
    // a third of a 1 kHz cycle, so one measure over the whole recording can
    // cancel itself out although the tone plays throughout.
    const auto played = sound.output().played();
    std::vector<std::vector<int16_t>> toneBuffers;
    for (size_t at = 0; at + WaveOutPlayer::kBufferBytes <= played.size();
         at += WaveOutPlayer::kBufferBytes) {
        std::vector<int16_t> pcm(WaveOutPlayer::kBufferBytes / 2);
        std::memcpy(pcm.data(), played.data() + at, WaveOutPlayer::kBufferBytes);
        size_t silent = 0;
        for (int16_t v : pcm) silent += v == 0 ? 1 : 0;
        if (silent < pcm.size() / 8) toneBuffers.push_back(std::move(pcm));
    }
    // The first and last buffers with sound hold the codec's start-up and
    // the tone's end; those in between carry the tone.
    ASSERT_GT(toneBuffers.size(), 2u);
    for (int ch = 0; ch < c.channels; ++ch) {
        double on = 0.0, off = 0.0;
        for (size_t i = 1; i + 1 < toneBuffers.size(); ++i) {
            on += media::tonePower(toneBuffers[i], c.channels, ch, c.sampleRate, 1000.0);
            off += media::tonePower(toneBuffers[i], c.channels, ch, c.sampleRate, 1370.0);
        }
        on /= static_cast<double>(toneBuffers.size() - 2);
        off /= static_cast<double>(toneBuffers.size() - 2);
        EXPECT_GT(on, 0.005) << "channel " << ch;
        EXPECT_LT(off, on / 20) << "channel " << ch;
    }
    // The ring drops what comes more than its own span ahead of the device
    // (85 ms at 48 kHz stereo), which keeps the sound's delay bounded: a
    // machine that stalls the delivery or the device for longer than that
    // loses frames (seen: 19 of 50 after a stall of about 400 ms, 36 after
    // one of about 750 ms, under ASan on an overloaded machine). How much
    // is lost says how long the machine stalled, not how the player works;
    // a quarter of the tone must still be there.
    const size_t expected = size_t{frames} * 1024 * c.channels * 2;
    const size_t toneBytes = toneBuffers.size() * WaveOutPlayer::kBufferBytes;
    EXPECT_GE(toneBytes, expected / 4) << toneBuffers.size() << " buffers with the tone";
    EXPECT_LE(toneBytes, expected) << "no tone plays twice";
}

INSTANTIATE_TEST_SUITE_P(Streams, GameSessionAudioE2E,
                         ::testing::Values(StreamCase{48000, 2}, StreamCase{22050, 1}));

}  // namespace
}  // namespace cg::client::game
