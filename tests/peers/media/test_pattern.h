#pragma once

// A moving test pattern for the fake game server's video: a luma ramp that
// scrolls one step per frame and a bright 16 x 16 block whose position
// encodes the frame number, so a decoded picture tells which frame it was.
//
// Threads: plain functions and single-threaded encoder objects.

#include <cstdint>
#include <memory>
#include <vector>

namespace media {

// Draws frame `number` into a packed I420 buffer of width * height * 3 / 2
// bytes. width and height are even and at least 64 x 32. `detailed` adds a
// moving pseudo-random texture (and coloured chroma) so that every frame
// costs an encoder and a decoder real work, as game pictures do.
void drawTestPattern(int64_t number, int width, int height, uint8_t* i420, bool detailed = false);

// The frame number a decoded luma plane shows (the pattern's block column
// and row), or -1 when no block is found. Tolerates coding noise. Numbers
// repeat after testPatternPeriod frames.
int64_t readTestPatternNumber(const uint8_t* luma, int stride, int width, int height);
int testPatternPeriod(int width, int height);

struct EncodedFrame {
    std::vector<uint8_t> data;  // Annex B access unit
    bool idr = false;
};

// One encoder of the pattern. encode returns false when the codec failed.
class TestPatternEncoder {
public:
    virtual ~TestPatternEncoder() = default;
    virtual bool encode(int64_t number, bool forceIdr, EncodedFrame* out) = 0;
};

// H.264 through OpenH264's encoder (real-time camera mode, no frame skip,
// an IDR only when asked and for the first frame). Null when it cannot open.
std::unique_ptr<TestPatternEncoder> makeH264PatternEncoder(int width, int height, int fps, int bitrateBps,
                                                           bool detailed = false);

// HEVC through libavcodec's libx265 encoder (zero latency, ultrafast).
// Null when Debian's libavcodec has no HEVC encoder.
std::unique_ptr<TestPatternEncoder> makeHevcPatternEncoder(int width, int height, int fps, int bitrateBps);

// A whole stream of `count` frames, IDR at frame 0 and every idrInterval
// frames (0: only the first).
std::vector<EncodedFrame> encodePatternStream(TestPatternEncoder& encoder, int64_t first, int count,
                                              int idrInterval);

}  // namespace media
