#include "gamelink/audio/game_audio_decoder.h"

#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace cg::client::game {
namespace {

using test_support::LogCapture;

struct Recorder : GameAudioDecoderCallback {
    struct Call {
        int streamId, format, channels, v3, v0, sampleRate, length;
    };
    std::vector<Call> calls;
    std::vector<int16_t> pcm;
    void onAudioFrameDecoded(int streamId, int format, int channels, int v3, int v0, int sampleRate,
                             const void** data, int* length) override {
        calls.push_back({streamId, format, channels, v3, v0, sampleRate, length[0]});
        const auto* p = static_cast<const int16_t*>(data[0]);
        pcm.insert(pcm.end(), p, p + length[0] / 2);
    }
};

// The payload as the reader hands it on: the frame without its envelope.
void deliver(GameAudioDecoder& d, const game_server::Bytes& frame) { d.onAudio(frame.data() + 16); }

TEST(GameAudioDecoderTest, OpenRefusals) {
    Recorder r;
    struct Case {
        int codec, channels, sampleRate;
        bool callback;
    } const bad[] = {{2, 2, 44100, true},  {0, 2, 44100, true}, {1, 0, 44100, true},
                     {1, 17, 44100, true}, {1, 2, 0, true},     {1, 2, 44100, false}};
    for (const auto& b : bad) {
        GameAudioDecoder d;
        EXPECT_FALSE(d.open(1, b.codec, b.channels, b.sampleRate, b.callback ? &r : nullptr));
        EXPECT_FALSE(d.isOpen());
    }
    LogCapture log;
    GameAudioDecoder d;
    ASSERT_TRUE(d.open(1, 1, 16, 48000, &r));
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "open audio decoder fdkaac"), 1u);
    EXPECT_FALSE(d.open(1, 1, 2, 48000, &r)) << "already open";
    d.close();
    EXPECT_TRUE(d.open(2, 1, 2, 44100, &r)) << "a closed decoder opens again";
}

TEST(GameAudioDecoderTest, DecodesItsOwnStreamAtTheAnnouncedFormat) {
    const struct { int sampleRate, channels; } formats[] = {{48000, 2}, {44100, 1}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.sampleRate);
        Recorder r;
        GameAudioDecoder d;
        ASSERT_TRUE(d.open(1, 1, f.channels, f.sampleRate, &r));
        const auto tone = media::aacToneFrames(f.sampleRate, f.channels, 1000.0, 20);
        ASSERT_EQ(tone.size(), 20u);
        for (const auto& t : tone) {
            deliver(d, game_server::audioFrame(2, t));  // another stream: ignored
            deliver(d, game_server::audioFrame(1, t));
        }
        deliver(d, game_server::audioFrame(1, {}));  // no data: ignored
        ASSERT_EQ(r.calls.size(), 20u);
        for (const auto& c : r.calls) {
            EXPECT_EQ(c.streamId, 1);
            EXPECT_EQ(c.format, 2);
            EXPECT_EQ(c.channels, f.channels);
            EXPECT_EQ(c.v3, 3);
            EXPECT_EQ(c.v0, 0);
            EXPECT_EQ(c.sampleRate, f.sampleRate);
            EXPECT_EQ(c.length, 1024 * f.channels * 2);
        }
        EXPECT_GT(media::tonePower(r.pcm, f.channels, 0, f.sampleRate, 1000.0, 2048), 0.03);
    }
}

TEST(GameAudioDecoderTest, DecodeErrorIsLoggedAndTheStreamGoesOn) {
    LogCapture log;
    Recorder r;
    GameAudioDecoder d;
    ASSERT_TRUE(d.open(3, 1, 2, 44100, &r));
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, 4);
    media::Bytes broken = tone[1];
    for (size_t i = 7; i < broken.size(); ++i) broken[i] = static_cast<uint8_t>(0xA5 ^ i);
    deliver(d, game_server::audioFrame(3, tone[0]));
    deliver(d, game_server::audioFrame(3, broken));
    deliver(d, game_server::audioFrame(3, tone[2]));
    deliver(d, game_server::audioFrame(3, tone[3]));
    EXPECT_EQ(log.countExactly(REPORT_LOG_ERROR, "audio_decoder_decode failed with -3"), 1u);
    EXPECT_GE(r.calls.size(), 2u);
    // A server sending nothing but junk: one line for the whole run.
    for (int i = 0; i < 50; ++i) deliver(d, game_server::audioFrame(3, broken));
    EXPECT_EQ(log.countExactly(REPORT_LOG_ERROR, "audio_decoder_decode failed with -3"), 2u);
    d.close();
    deliver(d, game_server::audioFrame(3, tone[0]));  // closed: ignored
}

// Junk behind a well-formed ADTS header of the junk's own length.
media::Bytes junkFrame(std::mt19937& random) {
    media::Bytes junk(7 + random() % 1593);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    const size_t length = junk.size();
    junk[0] = 0xFF;
    junk[1] = 0xF1;
    junk[3] = static_cast<uint8_t>((junk[3] & 0xFC) | ((length >> 11) & 3));
    junk[4] = static_cast<uint8_t>(length >> 3);
    junk[5] = static_cast<uint8_t>(((length & 7) << 5) | (junk[5] & 0x1F));
    return junk;
}

// A stream of real AAC payloads, some of them broken (the frame's ADTS
// header kept, its data scrambled), through the real decoder. Occasional bad
// payloads, however they come, leave every good payload heard to the end;
// a stream that stays bad for longer than a burst is dropped.
TEST(GameAudioDecoderTest, OccasionalBadPayloadsNeverSilenceTheStreamJunkIsDropped) {
    constexpr int kPayloads = 180;  // 4.2 s at 44.1 kHz
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, kPayloads);
    ASSERT_EQ(tone.size(), static_cast<size_t>(kPayloads));
    auto broken = [](media::Bytes frame) {
        for (size_t i = 7; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xA5 ^ i);
        return frame;
    };
    const struct Case {
        const char* name;
        bool (*bad)(int i);
        bool heardToTheEnd;  // else dropped, and nothing heard after the drop
    } cases[] = {
        {"one bad payload in ten", [](int i) { return i % 10 == 9; }, true},
        {"one bad payload in three", [](int i) { return i % 3 == 2; }, true},
        {"the first four bad", [](int i) { return i < 4; }, true},
        {"bursts of 12 bad every 60", [](int i) { return i % 60 >= 30 && i % 60 < 42; }, true},
        {"one burst of 24 bad", [](int i) { return i >= 60 && i < 84; }, true},
        {"bad from the middle on", [](int i) { return i >= 90; }, false},
        {"nothing but bad payloads", [](int) { return true; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        GameAudioDecoder d;
        ASSERT_TRUE(d.open(3, 1, 2, 44100, &r));
        int good = 0, goodHeard = 0, heardAfterDrop = 0, droppedAt = -1;
        for (int i = 0; i < kPayloads; ++i) {
            const size_t before = r.calls.size();
            deliver(d, game_server::audioFrame(3, c.bad(i) ? broken(tone[i]) : tone[i]));
            if (!c.bad(i)) {
                ++good;
                if (r.calls.size() > before) ++goodHeard;
            }
            if (droppedAt < 0 && !d.isOpen()) droppedAt = i;
            if (droppedAt >= 0 && droppedAt < i) heardAfterDrop += static_cast<int>(r.calls.size() - before);
        }
        if (c.heardToTheEnd) {
            EXPECT_TRUE(d.isOpen());
            EXPECT_EQ(goodHeard, good) << "good payloads silenced";
            // The last payload decoded follows a good one in every case: the
            // tone, whole.
            const std::vector<int16_t> lastFrame(r.pcm.end() - 1024 * 2, r.pcm.end());
            EXPECT_GT(media::tonePower(lastFrame, 2, 0, 44100, 1000.0), 0.03) << "the end is silent";
        } else {
            EXPECT_FALSE(d.isOpen());
            // A junk stream's decoders see a few payloads each before the
            // stream goes: what they hold stays small.
            const int firstBad = c.bad(0) ? 0 : 90;
            EXPECT_LE(droppedAt - firstBad, 2 * GameAudioDecoder::kWindow) << droppedAt;
            EXPECT_EQ(heardAfterDrop, 0);
        }
    }
}

// A session's full set of streams, every one sending junk: the decoders
// together hold less than 64 MiB, where 8 junk-configured libavcodec
// decoders reach some 150 MiB within these frames (27 MiB each in the end).
// A stream announced again decodes.
TEST(GameAudioDecoderTest, EightJunkStreamsHoldLittleTogether) {
    constexpr int kStreams = 8;
    constexpr long kBoundKiB = 64 * 1024;
    std::vector<Recorder> out(kStreams);
    std::vector<std::unique_ptr<GameAudioDecoder>> decoders;
    const long before = test_support::heldMemoryKiB();
    for (int s = 0; s < kStreams; ++s) {
        decoders.push_back(std::make_unique<GameAudioDecoder>());
        ASSERT_TRUE(decoders.back()->open(s, 1, 2, 44100, &out[s]));
    }
    std::mt19937 random(67);
    long peak = 0;
    for (int i = 0; i < 60; ++i) {
        for (int s = 0; s < kStreams; ++s)
            deliver(*decoders[s], game_server::audioFrame(s, junkFrame(random)));
        if (i % 4 == 0) peak = std::max(peak, test_support::heldMemoryKiB() - before);
    }
    peak = std::max(peak, test_support::heldMemoryKiB() - before);
    std::printf("[ figure ] %d junk streams: peak %ld KiB held together\n", kStreams, peak);
    EXPECT_LT(peak, kBoundKiB);

    const auto tone = media::aacToneFrames(44100, 2, 1000.0, 12);
    for (int s = 0; s < kStreams; ++s) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(decoders[s]->isOpen()) << "a stream of junk is dropped";
        decoders[s]->close();
        ASSERT_TRUE(decoders[s]->open(s, 1, 2, 44100, &out[s]));
        out[s].calls.clear();
        for (const auto& f : tone) deliver(*decoders[s], game_server::audioFrame(s, f));
        EXPECT_GE(out[s].calls.size(), 8u);
    }
}

}  // namespace
}  // namespace cg::client::game

namespace cg::client::game {
namespace {

// The session makes its stream decoders through the factory this module
// installs: each one a closed GameAudioDecoder.
TEST(GameAudioDecoderTest, SessionFactoryMakesClosedDecoders) {
    auto a = makeGameAudioStreamDecoder();
    auto b = makeGameAudioStreamDecoder();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    auto* decoder = dynamic_cast<GameAudioDecoder*>(a.get());
    ASSERT_NE(decoder, nullptr);
    EXPECT_FALSE(decoder->isOpen());
}

}  // namespace
}  // namespace cg::client::game
