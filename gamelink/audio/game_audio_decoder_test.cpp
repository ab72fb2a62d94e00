#include "gamelink/audio/game_audio_decoder.h"

#include "tests/peers/game_server/game_server_frames.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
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

// Random bytes with no frame header in front (a sync word may still turn
// up inside them by chance).
media::Bytes headerlessJunk(std::mt19937& random) {
    media::Bytes junk(100 + random() % 1500);
    for (auto& b : junk) b = static_cast<uint8_t>(random());
    if (junk[0] == 0xFF) junk[0] = 0;
    return junk;
}

// A real frame with its ADTS header kept and its data scrambled.
media::Bytes broken(media::Bytes frame) {
    for (size_t i = 7; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xA5 ^ i);
    return frame;
}

// A real frame cut short: its header, half its data.
media::Bytes cutOff(const media::Bytes& frame) {
    return media::Bytes(frame.begin(), frame.begin() + frame.size() / 2);
}

enum class Bad { kScrambled, kHeaderless, kFakeHeader, kCutOff, kMixed };

// A stream of real AAC payloads, some of them bad in one of the ways a
// server or a path may spoil them, through the real decoder, with what each
// case costs: every good payload gives sound to the end (a bad payload costs
// itself only, however the bad ones come), or the stream is dropped exactly
// when three quarters of the last window failed and nothing is heard after.
// The memory held stays small either way.
TEST(GameAudioDecoderTest, BadPayloadsCostThemselvesOnlyAStreamOfJunkIsDropped) {
    constexpr int kPayloads = 220;  // 5.1 s at 44.1 kHz
    // One libavcodec decoder configured by junk: some 27 MiB at most.
    constexpr long kBoundKiB = 32 * 1024;
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, kPayloads);
    ASSERT_EQ(tone.size(), static_cast<size_t>(kPayloads));
    // Seeded draws: the same "random" payloads are bad in every run.
    auto oneIn = [](int n, unsigned seed) {
        std::mt19937 random(seed);
        std::vector<bool> bad(kPayloads);
        for (int i = 0; i < kPayloads; ++i) bad[i] = random() % n == 0;
        return bad;
    };
    auto where = [](bool (*f)(int)) {
        std::vector<bool> bad(kPayloads);
        for (int i = 0; i < kPayloads; ++i) bad[i] = f(i);
        return bad;
    };
    const struct Case {
        const char* name;
        std::vector<bool> bad;
        Bad kind;
        int droppedFrom;  // first bad payload of a stream that is dropped; -1: heard to the end
    } cases[] = {
        {"one in ten, regular", where([](int i) { return i % 10 == 9; }), Bad::kScrambled, -1},
        {"one in three, regular", where([](int i) { return i % 3 == 2; }), Bad::kScrambled, -1},
        {"one in ten at random", oneIn(10, 11), Bad::kScrambled, -1},
        {"one in three at random", oneIn(3, 12), Bad::kScrambled, -1},
        {"one in three at random, mixed kinds", oneIn(3, 13), Bad::kMixed, -1},
        {"a burst of 25", where([](int i) { return i >= 60 && i < 85; }), Bad::kScrambled, -1},
        {"a burst of 90", where([](int i) { return i >= 60 && i < 150; }), Bad::kScrambled, -1},
        {"the first four", where([](int i) { return i < 4; }), Bad::kScrambled, -1},
        {"header-less junk, one in ten at random", oneIn(10, 14), Bad::kHeaderless, -1},
        {"header-less junk, one in three at random", oneIn(3, 15), Bad::kHeaderless, -1},
        {"junk behind headers, one in three at random", oneIn(3, 16), Bad::kFakeHeader, -1},
        {"nothing but header-less junk", where([](int) { return true; }), Bad::kHeaderless, 0},
        {"nothing but junk behind headers", where([](int) { return true; }), Bad::kFakeHeader, 0},
        {"nothing but bad payloads", where([](int) { return true; }), Bad::kScrambled, 0},
        // Every other one of these decodes "successfully" to no sound.
        {"nothing but frames cut short", where([](int) { return true; }), Bad::kCutOff, 0},
        {"bad from the middle on", where([](int i) { return i >= 110; }), Bad::kScrambled, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        Recorder r;
        const long before = test_support::heldMemoryKiB();
        long peak = 0;
        auto d = std::make_unique<GameAudioDecoder>();
        ASSERT_TRUE(d->open(3, 1, 2, 44100, &r));
        int good = 0, goodHeard = 0, heardAfterDrop = 0, droppedAt = -1;
        for (int i = 0; i < kPayloads; ++i) {
            media::Bytes payload = tone[i];
            if (c.bad[i]) {
                const Bad kind = c.kind == Bad::kMixed ? static_cast<Bad>(random() % 4) : c.kind;
                payload = kind == Bad::kScrambled    ? broken(tone[i])
                          : kind == Bad::kHeaderless ? headerlessJunk(random)
                          : kind == Bad::kFakeHeader ? junkFrame(random)
                                                     : cutOff(tone[i]);
            }
            const size_t calls = r.calls.size();
            deliver(*d, game_server::audioFrame(3, payload));
            const bool heard = r.calls.size() > calls;
            if (!c.bad[i]) {
                ++good;
                goodHeard += heard;
            }
            if (droppedAt >= 0) heardAfterDrop += heard;
            if (droppedAt < 0 && !d->isOpen()) droppedAt = i;
            if (i % 8 == 0) peak = std::max(peak, test_support::heldMemoryKiB() - before);
        }
        peak = std::max(peak, test_support::heldMemoryKiB() - before);
        if (c.droppedFrom < 0) {
            EXPECT_TRUE(d->isOpen()) << "dropped at payload " << droppedAt;
            EXPECT_EQ(goodHeard, good) << "good payloads that gave no sound: " << good - goodHeard;
            const std::vector<int16_t> lastFrame(r.pcm.end() - 1024 * 2, r.pcm.end());
            EXPECT_GT(media::tonePower(lastFrame, 2, 0, 44100, 1000.0), 0.03) << "the end is silent";
        } else {
            EXPECT_EQ(droppedAt, c.droppedFrom + GameAudioDecoder::kDropFailures - 1);
            EXPECT_EQ(goodHeard, good) << "the good payloads before the junk";
            EXPECT_EQ(heardAfterDrop, 0);
        }
        EXPECT_LT(peak, kBoundKiB) << "KiB held";
        d.reset();
    }
}

// A session's full set of streams, every one sending junk of one kind: the
// decoders together hold less than 64 MiB, where 8 junk-configured
// libavcodec decoders reach some 200 MiB (27 MiB each in the end). Every
// stream of junk is dropped; announced again, it decodes.
TEST(GameAudioDecoderTest, EightJunkStreamsHoldLittleTogether) {
    constexpr int kStreams = 8;
    constexpr int kPayloads = GameAudioDecoder::kDropFailures + 8;
    constexpr long kBoundKiB = 64 * 1024;
    const struct {
        const char* name;
        media::Bytes (*make)(std::mt19937&);
    } kinds[] = {{"junk behind headers", junkFrame}, {"header-less junk", headerlessJunk}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<Recorder> out(kStreams);
        std::vector<std::unique_ptr<GameAudioDecoder>> decoders;
        const long before = test_support::heldMemoryKiB();
        for (int s = 0; s < kStreams; ++s) {
            decoders.push_back(std::make_unique<GameAudioDecoder>());
            ASSERT_TRUE(decoders.back()->open(s, 1, 2, 44100, &out[s]));
        }
        std::mt19937 random(67);
        long peak = 0;
        for (int i = 0; i < kPayloads; ++i) {
            for (int s = 0; s < kStreams; ++s)
                deliver(*decoders[s], game_server::audioFrame(s, kind.make(random)));
            if (i % 4 == 0) peak = std::max(peak, test_support::heldMemoryKiB() - before);
        }
        peak = std::max(peak, test_support::heldMemoryKiB() - before);
        std::printf("[ figure ] %d streams of %s: peak %ld KiB held together\n", kStreams, kind.name, peak);
        EXPECT_LT(peak, kBoundKiB);

        const auto tone = media::aacToneFrames(44100, 2, 1000.0, 12);
        for (int s = 0; s < kStreams; ++s) {
            SCOPED_TRACE(s);
            EXPECT_FALSE(decoders[s]->isOpen()) << "a stream of junk is dropped";
            decoders[s]->close();
            ASSERT_TRUE(decoders[s]->open(s, 1, 2, 44100, &out[s]));
            out[s].calls.clear();
            for (const auto& f : tone) deliver(*decoders[s], game_server::audioFrame(s, f));
            EXPECT_EQ(out[s].calls.size(), tone.size());
        }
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
