#include "gamelink/audio/audio_decoder.h"

#include "gamelink/audio/lav_aac_decoder.h"
#include "tests/peers/media/aac_tone.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_resources.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVA_TEST_ASAN 1
#endif
#ifdef MORVA_TEST_ASAN
// The sanitizer runtime's count of live heap bytes (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using test_support::LogCapture;

struct Collected {
    int streamId = -1;
    std::vector<int> sizes;
    std::vector<int16_t> pcm;
};

void collect(int streamId, const void** planes, int* sizes, void* user) {
    auto* c = static_cast<Collected*>(user);
    c->streamId = streamId;
    c->sizes.push_back(sizes[0]);
    const auto* p = static_cast<const int16_t*>(planes[0]);
    c->pcm.insert(c->pcm.end(), p, p + sizes[0] / 2);
}

media::Bytes joined(const std::vector<media::Bytes>& frames) {
    media::Bytes all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

TEST(AudioDecoderFrontEnd, RefusesBadArgumentsAndUnknownKinds) {
    LogCapture log;
    Collected c;
    struct Case {
        const char* kind;
        int streamId, channels, sampleRate;
        bool callback;
    } const bad[] = {
        {nullptr, 0, 2, 44100, true},  {"", 0, 2, 44100, true},   {"fdkaac", -1, 2, 44100, true},
        {"fdkaac", 0, 0, 44100, true}, {"mf-aac", 0, 2, 0, true}, {"mf-aac", 0, 2, 44100, false},
    };
    for (const auto& b : bad)
        EXPECT_EQ(audio_decoder_open(b.kind, b.streamId, b.channels, b.sampleRate,
                                     b.callback ? collect : nullptr, &c),
                  nullptr);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "invalid param"), 6u);

    EXPECT_EQ(audio_decoder_open("opus", 0, 2, 48000, collect, &c), nullptr);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "audio decoder opus is not supported"), 1u);
    // The back ends need their user value: the open fails and says so.
    EXPECT_EQ(audio_decoder_open("fdkaac", 0, 2, 48000, collect, nullptr), nullptr);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "audio decoder fdkaac open failed"), 1u);

    EXPECT_EQ(audio_decoder_decode(nullptr, "x", 1), -1);
    EXPECT_EQ(log.countExactly(REPORT_LOG_INFO, "decoder is null"), 1u);
    audio_decoder_close(nullptr);
}

struct StreamCase {
    const char* kind;
    int sampleRate;
    int channels;
    size_t split;  // bytes per decode call; 0 = one ADTS frame per call
    int corrupt;   // error code expected for a damaged frame
};

class AudioDecoderStream : public ::testing::TestWithParam<StreamCase> {};

// Every decoded frame is reported with its real size (1024 samples x
// channels x 2 bytes), also for mono, where a fixed 4096 would hand on 2048
// bytes that were never decoded; and the PCM is the tone.
TEST_P(AudioDecoderStream, DecodesTheToneWithRealFrameSizes) {
    const auto& p = GetParam();
    const auto frames = media::aacToneFrames(p.sampleRate, p.channels, 1000.0, 30);
    ASSERT_EQ(frames.size(), 30u);
    Collected c;
    audio_decoder* d = audio_decoder_open(p.kind, 7, p.channels, p.sampleRate, collect, &c);
    ASSERT_NE(d, nullptr);
    if (p.split == 0) {
        for (const auto& f : frames) {
            const size_t before = c.sizes.size();
            ASSERT_EQ(audio_decoder_decode(d, f.data(), static_cast<int>(f.size())), 0);
            EXPECT_EQ(c.sizes.size(), before + 1) << "a whole ADTS frame decodes in its own call";
        }
    } else {
        const auto all = joined(frames);
        for (size_t off = 0; off < all.size(); off += p.split) {
            const size_t n = std::min(p.split, all.size() - off);
            ASSERT_EQ(audio_decoder_decode(d, all.data() + off, static_cast<int>(n)), 0) << off;
        }
    }
    ASSERT_EQ(c.sizes.size(), 30u);
    EXPECT_EQ(c.streamId, 7);
    for (int s : c.sizes) EXPECT_EQ(s, 1024 * p.channels * 2);
    for (int ch = 0; ch < p.channels; ++ch) {
        EXPECT_GT(media::tonePower(c.pcm, p.channels, ch, p.sampleRate, 1000.0, 2048), 0.03);
        EXPECT_LT(media::tonePower(c.pcm, p.channels, ch, p.sampleRate, 1370.0, 2048), 0.0005);
    }

    // A damaged frame gives the back end's error; the frames after it still
    // decode.
    media::Bytes broken = frames[5];
    for (size_t i = 7; i < broken.size(); ++i) broken[i] = static_cast<uint8_t>(0xA5 ^ i);
    EXPECT_EQ(audio_decoder_decode(d, broken.data(), static_cast<int>(broken.size())), p.corrupt);
    const size_t before = c.sizes.size();
    for (int i = 6; i < 9; ++i) audio_decoder_decode(d, frames[i].data(), static_cast<int>(frames[i].size()));
    EXPECT_GE(c.sizes.size(), before + 2);
    EXPECT_EQ(audio_decoder_decode(d, frames[0].data(), -1), -1);
    EXPECT_EQ(audio_decoder_decode(d, nullptr, 0), 0);
    audio_decoder_close(d);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AudioDecoderStream,
                         ::testing::Values(StreamCase{"fdkaac", 44100, 2, 0, -3},
                                           StreamCase{"fdkaac", 48000, 1, 0, -3},
                                           StreamCase{"fdkaac", 44100, 2, 37, -3},
                                           StreamCase{"mf-aac", 48000, 2, 0, -8},
                                           StreamCase{"mf-aac", 22050, 1, 1000, -8}));

// The output has the channel count of open whatever the stream carries.
TEST(AudioDecoderChannels, OutputFollowsTheOpenChannelCount) {
    const struct { int streamChannels, openChannels; } cases[] = {{1, 2}, {2, 1}};
    for (const auto& k : cases) {
        const auto frames = media::aacToneFrames(44100, k.streamChannels, 1000.0, 10);
        Collected c;
        audio_decoder* d = audio_decoder_open("fdkaac", 0, k.openChannels, 44100, collect, &c);
        ASSERT_NE(d, nullptr);
        for (const auto& f : frames) audio_decoder_decode(d, f.data(), static_cast<int>(f.size()));
        audio_decoder_close(d);
        ASSERT_EQ(c.sizes.size(), 10u);
        for (int s : c.sizes) EXPECT_EQ(s, 1024 * k.openChannels * 2);
        for (int ch = 0; ch < k.openChannels; ++ch)
            EXPECT_GT(media::tonePower(c.pcm, k.openChannels, ch, 44100, 1000.0, 2048), 0.03);
    }
}

// Heap bytes in use now: the sanitizer's own count under ASan (it keeps
// freed blocks aside), else the C library's.
size_t heapInUse() {
#ifdef MORVA_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Junk behind ADTS headers makes libavcodec allocate a channel element (some
// 530 KiB) for each element the junk configures, up to its table of 64: some
// 20 MiB per decoder, reached within a few frames. One decoder fed junk
// stays within 1 MiB of what it holds for a clean stream, and a real stream
// after the junk decodes again.
TEST(LavAacDecoderJunk, MemoryStaysNearACleanStreamsAndTheStreamRecovers) {
    constexpr long kBoundKiB = 1024;
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, 64);
    int decoded = 0;
    const auto sink = [&](const uint8_t*, int, int) { ++decoded; };
    std::unique_ptr<cg::client::game::LavAacDecoder> decoder;
    const long clean = test_support::heldMemoryPeakKiB([&] {
        decoder = cg::client::game::LavAacDecoder::create(2, 44100);
        for (const auto& f : tone) decoder->decode(f.data(), f.size(), sink);
        decoder.reset();
    });
    ASSERT_GE(clean, 0) << "no high-water mark here";
    std::mt19937 random(61);
    std::vector<uint8_t> junk(1600);
    const long peak = test_support::heldMemoryPeakKiB([&] {
        decoder = cg::client::game::LavAacDecoder::create(2, 44100);
        ASSERT_NE(decoder, nullptr);
        for (int i = 0; i < 1500; ++i) {
            for (auto& b : junk) b = static_cast<uint8_t>(random());
            const size_t length = 7 + random() % (junk.size() - 7);
            junk[0] = 0xFF;
            junk[1] = 0xF1;
            junk[3] = static_cast<uint8_t>((junk[3] & 0xFC) | ((length >> 11) & 3));
            junk[4] = static_cast<uint8_t>(length >> 3);
            junk[5] = static_cast<uint8_t>(((length & 7) << 5) | (junk[5] & 0x1F));
            decoder->decode(junk.data(), length, sink);
        }
        decoded = 0;
        for (const auto& f : tone) decoder->decode(f.data(), f.size(), sink);
        decoder.reset();
    });
    std::printf("[ figure ] junk: high-water %ld KiB for one decoder, clean %ld KiB\n", peak, clean);
    EXPECT_LT(peak, clean + kBoundKiB);
    EXPECT_GE(decoded, 60) << "the stream decodes again after the junk";
}

// Bytes with no frame header in them are not kept while the parser looks
// for one.
TEST(LavAacDecoderJunk, InputWithoutAFrameHeaderIsNotHoarded) {
    auto decoder = cg::client::game::LavAacDecoder::create(2, 44100);
    ASSERT_NE(decoder, nullptr);
    int decoded = 0;
    const auto sink = [&](const uint8_t*, int, int) { ++decoded; };
    std::mt19937 random(5);
    std::vector<uint8_t> block(4096);
    const size_t before = heapInUse();
    size_t peak = 0;
    int failures = 0;
    for (int i = 0; i < 2048; ++i) {                                      // 8 MiB
        for (auto& b : block) b = static_cast<uint8_t>(random() & 0x7F);  // never a sync byte
        if (decoder->decode(block.data(), block.size(), sink) != cg::client::game::LavAacDecoder::Result::kOk)
            ++failures;
        peak = std::max(peak, heapInUse() - before);
    }
    EXPECT_LT(peak, size_t{1} << 20);
    EXPECT_GT(failures, 0) << "dropped input is told as a failure";
    const auto tone = media::aacToneFrames(44100, 2, 1000.0, 32);
    for (const auto& f : tone) decoder->decode(f.data(), f.size(), sink);
    EXPECT_GE(decoded, 16) << "the stream decodes again after the junk";
}

}  // namespace
