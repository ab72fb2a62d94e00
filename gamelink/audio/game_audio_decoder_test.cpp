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
    // False: pcm holds the last frame only, so that a test of the memory
    // held does not count what the recorder keeps.
    bool keepAll = true;
    void onAudioFrameDecoded(int streamId, int format, int channels, int v3, int v0, int sampleRate,
                             const void** data, int* length) override {
        calls.push_back({streamId, format, channels, v3, v0, sampleRate, length[0]});
        const auto* p = static_cast<const int16_t*>(data[0]);
        if (!keepAll) pcm.clear();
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

// A frame whose program configuration names two channel elements of a
// stereo stream's budget, of random kinds (single channels, LFEs, coupling
// channels or a pair), and random bytes behind it: each such frame may
// configure elements the stream's clean frames never use.
media::Bytes programConfigJunk(std::mt19937& random) {
    std::vector<bool> bits;
    auto put = [&](unsigned v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    };
    const int kind = static_cast<int>(random() % 4);
    put(5, 3), put(random() % 16, 4), put(1, 2), put(4, 4);           // PCE, tag, LC, 44.1 kHz
    put(kind == 0 ? 1 : kind == 1 ? 2 : 0, 4), put(0, 4), put(0, 4);  // front, side, back
    put(kind == 2 ? 2 : 0, 2), put(0, 3), put(kind == 3 ? 2 : 0, 4);  // LFE, assoc, coupling
    put(0, 3);                                                        // no mixdowns
    if (kind == 0) put(1, 1), put(0, 4);                              // one pair
    if (kind == 1) put(0, 1), put(0, 4), put(0, 1), put(1, 4);        // two single channels
    if (kind == 2) put(0, 4), put(1, 4);
    if (kind == 3) put(0, 1), put(0, 4), put(0, 1), put(1, 4);
    while (bits.size() % 8 != 0) put(0, 1);
    put(0, 8);                                                     // no comment
    media::Bytes frame = {0xFF, 0xF1, 0x50, 0x00, 0, 0x1F, 0xFC};  // LC, 44.1 kHz, configuration 0
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
        frame.push_back(byte);
    }
    for (size_t n = 8 + random() % 400; n > 0; --n) frame.push_back(static_cast<uint8_t>(random()));
    const size_t length = frame.size();
    frame[3] = static_cast<uint8_t>((length >> 11) & 3);
    frame[4] = static_cast<uint8_t>(length >> 3);
    frame[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    return frame;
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

// The valid stream laid into payloads: each frame in two payloads of its
// own, cut after its first `at(frame)` bytes, or the whole stream cut every
// so many bytes.
using Payloads = std::vector<media::Bytes>;
Payloads cutEach(const std::vector<media::Bytes>& frames, size_t (*at)(const media::Bytes&)) {
    Payloads out;
    for (const auto& f : frames) {
        const auto cut = f.begin() + static_cast<long>(at(f));
        out.emplace_back(f.begin(), cut);
        out.emplace_back(cut, f.end());
    }
    return out;
}
Payloads cutInHalves(const std::vector<media::Bytes>& frames) {
    return cutEach(frames, [](const media::Bytes& f) { return f.size() / 2; });
}
// Three bytes into its header: a payload of a header's start alone.
Payloads cutInHeaders(const std::vector<media::Bytes>& frames) {
    return cutEach(frames, [](const media::Bytes&) { return size_t{3}; });
}
template <size_t kBytes>
Payloads cutEvery(const std::vector<media::Bytes>& frames) {
    media::Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    Payloads out;
    for (size_t i = 0; i < all.size(); i += kBytes)
        out.emplace_back(all.begin() + static_cast<long>(i),
                         all.begin() + static_cast<long>(std::min(all.size(), i + kBytes)));
    return out;
}

enum class Bad { kScrambled, kHeaderless, kFakeHeader, kCutOff, kMixed };

// A stream of real AAC payloads, through the real decoder: some of them
// bad in one of the ways a server or a path may spoil them, or the valid
// stream cut across payloads anywhere (no rule says a payload holds whole
// frames). What each case costs: every good frame gives sound to the end (a
// bad payload costs itself only, however the bad ones come; a payload that
// only begins a frame costs nothing), or the stream is dropped exactly when
// three quarters of the last window failed and nothing is heard after. The
// memory held stays near what the clean stream holds either way.
TEST(GameAudioDecoderTest, BadPayloadsCostThemselvesOnlyAStreamOfJunkIsDropped) {
    constexpr int kPayloads = 220;  // 5.1 s at 44.1 kHz
    // Above the clean stream's high-water mark.
    constexpr long kBoundKiB = 1024;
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
    const std::vector<bool> none(kPayloads);
    const struct Case {
        const char* name;
        std::vector<bool> bad;
        Bad kind;
        int droppedFrom;  // first judged bad payload of a stream that is dropped; -1: heard to the end
        // Null: one frame a payload, the bad ones spoilt; else the valid
        // stream cut into payloads.
        Payloads (*cut)(const std::vector<media::Bytes>&) = nullptr;
    } cases[] = {
        {"clean", none, Bad::kScrambled, -1},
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
        // The first may be the start of a frame that the next completes;
        // the next, which begins a frame of its own, shows it was not.
        {"nothing but frames cut short", where([](int) { return true; }), Bad::kCutOff, 1},
        {"bad from the middle on", where([](int i) { return i >= 110; }), Bad::kScrambled, 110},
        {"each frame in two payloads", none, Bad::kScrambled, -1, cutInHalves},
        {"cut every 7 bytes", none, Bad::kScrambled, -1, cutEvery<7>},
        {"cut every 128 bytes", none, Bad::kScrambled, -1, cutEvery<128>},
        {"cut every 256 bytes", none, Bad::kScrambled, -1, cutEvery<256>},
        {"every header split across two payloads", none, Bad::kScrambled, -1, cutInHeaders},
    };
    long cleanPeak = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        Recorder r;
        r.keepAll = false;
        auto d = std::make_unique<GameAudioDecoder>();
        int good = 0, goodHeard = 0, heardAfterDrop = 0, droppedAt = -1;
        const long peak = test_support::heldMemoryPeakKiB([&] {
            ASSERT_TRUE(d->open(3, 1, 2, 44100, &r));
            Payloads payloads;
            if (c.cut) payloads = c.cut(tone);
            for (int i = 0; i < kPayloads; ++i) {
                media::Bytes payload = tone[i];
                if (c.bad[i]) {
                    const Bad kind = c.kind == Bad::kMixed ? static_cast<Bad>(random() % 4) : c.kind;
                    payload = kind == Bad::kScrambled    ? broken(tone[i])
                              : kind == Bad::kHeaderless ? headerlessJunk(random)
                              : kind == Bad::kFakeHeader ? junkFrame(random)
                                                         : cutOff(tone[i]);
                }
                if (!c.cut) payloads.push_back(payload);
            }
            for (size_t i = 0; i < payloads.size(); ++i) {
                const size_t calls = r.calls.size();
                deliver(*d, game_server::audioFrame(3, payloads[i]));
                const bool heard = r.calls.size() > calls;
                if (!c.cut && !c.bad[i]) {
                    ++good;
                    goodHeard += heard;
                }
                if (droppedAt >= 0) heardAfterDrop += heard;
                if (droppedAt < 0 && !d->isOpen()) droppedAt = static_cast<int>(i);
            }
            d.reset();
        });
        if (c.cut) {
            EXPECT_EQ(droppedAt, -1) << "dropped at payload " << droppedAt;
            EXPECT_EQ(r.calls.size(), tone.size()) << "every frame gives sound";
        } else if (c.droppedFrom < 0) {
            EXPECT_EQ(droppedAt, -1) << "dropped at payload " << droppedAt;
            EXPECT_EQ(goodHeard, good) << "good payloads that gave no sound: " << good - goodHeard;
        } else {
            EXPECT_EQ(droppedAt, c.droppedFrom + GameAudioDecoder::kDropFailures - 1);
            EXPECT_EQ(goodHeard, good) << "the good payloads before the junk";
            EXPECT_EQ(heardAfterDrop, 0);
        }
        if (c.droppedFrom < 0) {
            EXPECT_GT(media::tonePower(r.pcm, 2, 0, 44100, 1000.0), 0.03) << "the end is silent";
        }
        ASSERT_GE(peak, 0) << "no high-water mark here";
        if (cleanPeak < 0) cleanPeak = peak;
        EXPECT_LT(peak, cleanPeak + kBoundKiB) << "KiB at most, the clean stream's " << cleanPeak;
    }
}

// Streams of junk of every kind, on as many streams as a server may
// announce (a session plays 8, ids go to 255): their high-water mark stays
// within 1 MiB a stream of the same streams playing clean, where
// junk-configured libavcodec decoders reach some 20 MiB each. Every stream
// of junk is dropped; announced again, it decodes.
TEST(GameAudioDecoderTest, JunkStreamsHoldLittleAboveTheSameStreamsClean) {
    // A payload that may begin a frame is judged with the one that ends it:
    // random bytes now and then hold a few (a sync word in them).
    constexpr int kPayloads = GameAudioDecoder::kDropFailures + 24;
    constexpr long kBoundKiBPerStream = 1024;
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, kPayloads);
    ASSERT_EQ(tone.size(), static_cast<size_t>(kPayloads));
    const struct Kind {
        const char* name;
        media::Bytes (*make)(std::mt19937& random, const media::Bytes& frame);
        bool dropped;
    } kinds[] = {
        {"clean", [](std::mt19937&, const media::Bytes& f) { return f; }, false},
        {"junk behind headers", [](std::mt19937& g, const media::Bytes&) { return junkFrame(g); }, true},
        {"header-less junk", [](std::mt19937& g, const media::Bytes&) { return headerlessJunk(g); }, true},
        {"scrambled frames", [](std::mt19937&, const media::Bytes& f) { return broken(f); }, true},
        {"frames cut short", [](std::mt19937&, const media::Bytes& f) { return cutOff(f); }, true},
        {"program configurations and junk",
         [](std::mt19937& g, const media::Bytes&) { return programConfigJunk(g); }, true},
        {"junk behind headers, one in three",
         [](std::mt19937& g, const media::Bytes& f) { return g() % 3 == 0 ? junkFrame(g) : f; }, false},
    };
    for (int streams : {8, 255}) {
        long cleanPeak = -1;
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(testing::Message() << streams << " streams of " << kind.name);
            std::vector<Recorder> out(streams);
            for (auto& o : out) o.keepAll = false;
            std::vector<std::unique_ptr<GameAudioDecoder>> decoders;
            std::mt19937 random(67);
            const long peak = test_support::heldMemoryPeakKiB([&] {
                for (int s = 0; s < streams; ++s) {
                    decoders.push_back(std::make_unique<GameAudioDecoder>());
                    ASSERT_TRUE(decoders.back()->open(s, 1, 2, 44100, &out[s]));
                }
                for (int i = 0; i < kPayloads; ++i)
                    for (int s = 0; s < streams; ++s)
                        deliver(*decoders[s], game_server::audioFrame(s, kind.make(random, tone[i])));
            });
            ASSERT_GE(peak, 0) << "no high-water mark here";
            if (cleanPeak < 0) cleanPeak = peak;
            std::printf("[ figure ] %d streams of %s: high-water %ld KiB (clean %ld KiB)\n", streams,
                        kind.name, peak, cleanPeak);
            EXPECT_LT(peak, cleanPeak + streams * kBoundKiBPerStream);
            for (int s = 0; s < streams; ++s) {
                SCOPED_TRACE(s);
                ASSERT_EQ(decoders[s]->isOpen(), !kind.dropped) << (kind.dropped ? "not dropped" : "dropped");
                if (streams > 8) continue;
                // Announced again, a dropped stream decodes.
                decoders[s]->close();
                ASSERT_TRUE(decoders[s]->open(s, 1, 2, 44100, &out[s]));
                out[s].calls.clear();
                for (int i = 0; i < 12; ++i) deliver(*decoders[s], game_server::audioFrame(s, tone[i]));
                EXPECT_EQ(out[s].calls.size(), 12u);
            }
        }
    }
}

// A stream announced as 48 kHz stereo that goes over to another rate: the
// sink is told the rate and channels of the samples it gets, the announced
// ones (it plays them at that rate), and they are the tone at its pitch,
// not the new frames handed on as they are (which would play 9 % or 50 %
// fast). The first few frames at the new rate may be lost while the decoder
// takes the new format.
TEST(GameAudioDecoderTest, AStreamThatChangesItsRateIsHandedOnAtTheAnnouncedOne) {
    constexpr int kAnnounced = 48000;
    constexpr int kFramesAfter = 60;
    for (int rate : {44100, 32000}) {
        SCOPED_TRACE(rate);
        Recorder r;
        GameAudioDecoder d;
        ASSERT_TRUE(d.open(1, 1, 2, kAnnounced, &r));
        for (const auto& f : media::aacToneFrames(kAnnounced, 2, 1000.0, 40))
            deliver(d, game_server::audioFrame(1, f));
        ASSERT_EQ(r.calls.size(), 40u);
        const size_t before = r.pcm.size();
        for (const auto& f : media::aacToneFrames(rate, 2, 1000.0, kFramesAfter))
            deliver(d, game_server::audioFrame(1, f));
        const size_t heard = r.calls.size() - 40;
        EXPECT_GE(heard, static_cast<size_t>(kFramesAfter - 5));
        for (const auto& c : r.calls) {
            EXPECT_EQ(c.sampleRate, kAnnounced);
            EXPECT_EQ(c.channels, 2);
        }
        const std::vector<int16_t> after(r.pcm.begin() + static_cast<long>(before), r.pcm.end());
        const double samples = static_cast<double>(after.size()) / 2;
        EXPECT_NEAR(samples, heard * 1024.0 * kAnnounced / rate, heard * 1024.0 * 0.01)
            << "samples a channel";
        EXPECT_GT(media::tonePower(after, 2, 0, kAnnounced, 1000.0, 2048), 0.03) << "the tone at 1000 Hz";
        EXPECT_LT(media::tonePower(after, 2, 0, kAnnounced, 1000.0 * kAnnounced / rate, 2048), 0.003)
            << "the tone as the new rate would play at the announced one";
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
