/*
 * Drives the process-wide AAC encoder through its C calls and judges the output by decoding it
 * back. Sine PCM goes in block by block, the ADTS bytes are joined into one stream, and the
 * decoded sound is measured at the tone's own frequency. The last test covers refused arguments
 * and the open and close cycle. The encoder is shared by the whole process, so the tests open
 * their own and the fixture closes it, leaving none open for the next.
 */
#include "gamelink/audio/aac_encoder.h"

#include "tests/peers/media/aac_tone.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ToneCase {
    int sampleRate;
    int channels;
    double hz;
};

class AacEncoderTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so an encoder left open cannot reach the next test; the 0
    // for none open is ignored.
    void TearDown() override { aacUninit(); }
};

// Encodes `chunks` blocks of one frame each and returns the ADTS stream;
// every call must succeed and give whole ADTS frames only.
media::Bytes encodeTone(const ToneCase& t, int chunks) {
    const int perChunk = 1024;
    const auto pcm = media::sinePcm(t.sampleRate, t.channels, t.hz, perChunk * chunks);
    // Needs a successful aacInit first: without one the size is 0, and aacEncoder refuses a
    // capacity of 0.
    std::vector<char> out(static_cast<size_t>(getMaxOutbufSize()));
    media::Bytes stream;
    const size_t chunkBytes = static_cast<size_t>(perChunk) * t.channels * 2;
    for (int i = 0; i < chunks; ++i) {
        int capacity = static_cast<int>(out.size());
        // Starts at -1 so that a call that does not write the length fails the check for 0 or
        // more.
        int length = -1;
        const char* in = reinterpret_cast<const char*>(pcm.data()) + i * chunkBytes;
        EXPECT_EQ(aacEncoder(in, static_cast<int>(chunkBytes), out.data(), &capacity, &length), 1) << i;
        EXPECT_GE(length, 0);
        if (length > 0) {
            const auto* h = reinterpret_cast<const uint8_t*>(out.data());
            EXPECT_EQ(h[0], 0xFF);
            // The mask drops the MPEG version bit and the no-CRC bit, so 0xF1 and 0xF9 both pass
            // as 0xF0.
            EXPECT_EQ(h[1] & 0xF6, 0xF0);
            // The 13-bit length is spread over three bytes: 300 is stored as 0, 37 and 4, and 37 *
            // 8 + 4 gives 300 back.
            const int frameLength = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
            EXPECT_EQ(frameLength, length) << "one ADTS frame per frame of input";
            EXPECT_LE(length, getMaxOutbufSize());
        }
        // EXPECT does not stop the loop, so a length still at -1 is clamped to an empty range.
        stream.insert(stream.end(), out.begin(), out.begin() + std::max(length, 0));
    }
    return stream;
}

TEST_F(AacEncoderTest, OutputDecodesBackToTheTone) {
    const ToneCase cases[] = {{44100, 2, 1000.0}, {48000, 1, 440.0}, {16000, 1, 2000.0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << t.sampleRate << " Hz, " << t.channels << " ch, " << t.hz);
        int frameLength = -1;
        ASSERT_EQ(aacInit(static_cast<int>(t.sampleRate * 1.5), t.sampleRate, t.channels, &frameLength), 1);
        EXPECT_EQ(frameLength, 1024);
        EXPECT_GT(getMaxOutbufSize(), 7);

        const int chunks = 40;
        const auto stream = encodeTone(t, chunks);
        const auto decoded = media::decodeAdts(stream);
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.sampleRate, t.sampleRate);
        EXPECT_EQ(decoded.channels, t.channels);
        // Only the start-up delay is held back.
        EXPECT_GE(decoded.frames, chunks - 2);
        for (int c = 0; c < t.channels; ++c) {
            const double on = media::tonePower(decoded.pcm, t.channels, c, t.sampleRate, t.hz, 2048);
            const double off = media::tonePower(decoded.pcm, t.channels, c, t.sampleRate, t.hz * 1.37, 2048);
            EXPECT_GT(on, 0.03) << "channel " << c;  // a 0.5 sine gives 0.0625
            EXPECT_LT(off, on / 100) << "channel " << c;
        }
    }
}

TEST_F(AacEncoderTest, InputIsKeptUntilAWholeFrameIsThere) {
    ASSERT_EQ(aacInit(66150, 44100, 2, nullptr), 1);
    const auto pcm = media::sinePcm(44100, 2, 1000.0, 1024 * 30);
    std::vector<char> out(static_cast<size_t>(getMaxOutbufSize()) * 4);
    media::Bytes stream;
    // Odd-sized blocks: 1000 bytes each, so frames straddle the calls.
    const char* in = reinterpret_cast<const char*>(pcm.data());
    // The size counts 16-bit samples, hence the doubling. The 122880 bytes give 122 calls and
    // leave 880 unsent; 122000 bytes hold 29 whole frames of 4096, of which 27 must come out.
    for (size_t off = 0; off + 1000 <= pcm.size() * 2; off += 1000) {
        int capacity = static_cast<int>(out.size());
        int length = -1;
        ASSERT_EQ(aacEncoder(in + off, 1000, out.data(), &capacity, &length), 1);
        stream.insert(stream.end(), out.begin(), out.begin() + length);
    }
    const auto decoded = media::decodeAdts(stream);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GE(decoded.frames, 27);
    EXPECT_GT(media::tonePower(decoded.pcm, 2, 1, 44100, 1000.0, 2048), 0.03);
}

TEST_F(AacEncoderTest, RefusalsAndLifetime) {
    int frameLength = -1;
    EXPECT_EQ(getMaxOutbufSize(), 0);
    // frameLength starts at -1, so the 0 checked next shows that a failed init writes it.
    EXPECT_EQ(aacInit(64000, 44000, 2, &frameLength), 0) << "not an AAC rate";
    EXPECT_EQ(frameLength, 0);
    EXPECT_EQ(aacInit(64000, 44100, 3, &frameLength), 0);
    EXPECT_EQ(aacInit(0, 44100, 2, &frameLength), 0);
    EXPECT_EQ(getMaxOutbufSize(), 0);

    ASSERT_EQ(aacInit(66150, 44100, 2, &frameLength), 1);
    const int maxOut = getMaxOutbufSize();
    ASSERT_GT(maxOut, 0);
    std::vector<char> pcm(4096), out(static_cast<size_t>(maxOut));
    // 77 is a marker: finding it again after the refused calls shows that they left outLength
    // alone.
    int capacity = maxOut, zero = 0, length = 77;
    EXPECT_EQ(aacEncoder(pcm.data(), 4096, out.data(), &zero, &length), 0);
    EXPECT_EQ(length, 77) << "a capacity of 0 leaves outLength untouched";
    EXPECT_EQ(aacEncoder(nullptr, 4096, out.data(), &capacity, &length), 0);
    EXPECT_EQ(aacEncoder(pcm.data(), 0, out.data(), &capacity, &length), 0);
    EXPECT_EQ(aacEncoder(pcm.data(), 4096, nullptr, &capacity, &length), 0);
    EXPECT_EQ(aacEncoder(pcm.data(), 4096, out.data(), nullptr, &length), 0);
    EXPECT_EQ(aacEncoder(pcm.data(), 4096, out.data(), &capacity, nullptr), 0);
    EXPECT_EQ(length, 77);

    // A second init opens a fresh encoder in the same place.
    ASSERT_EQ(aacInit(48000, 48000, 1, &frameLength), 1);
    EXPECT_EQ(frameLength, 1024);
    EXPECT_EQ(aacDecoder(), 0);
    EXPECT_EQ(aacUninit(), 1);
    EXPECT_EQ(getMaxOutbufSize(), 0);
    EXPECT_EQ(aacEncoder(pcm.data(), 4096, out.data(), &capacity, &length), 0) << "no encoder after uninit";
}

}  // namespace
