/*
 * Runs the decoder's C interface against the back end kinds and checks what reaches the picture
 * callback. The streams are made on the spot by an encoder whose pattern carries a frame number,
 * so a callback can tell which picture it was given. The user pointer passed at open leads to a
 * collecting struct, which the tests inspect after closing the handle. Pixel checks compare those
 * pictures with ones decoded by libavcodec from the same units. The parameterised tests at the end
 * of the fixture chain run once for each kind listed in the instantiation.
 */
#include "gamelink/video/video_decoder.h"

#include "gamelink/report/report_log.h"
#include "outside/codecs/vcodec.h"
#include "tests/peers/media/test_pattern.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

class VideoDecoderTest : public ::testing::Test {
protected:
    // The captured log is printed just for a failed test, while m_log still exists, because
    // TearDown runs before the fixture is destroyed.
    void TearDown() override {
        if (HasFailure()) std::printf("log:\n%s", m_log.dump().c_str());
    }

    // Compares the whole message, so an expected text must match to the last character, including
    // the kind's name where the message carries one.
    bool logged(const std::string& text) const {
        for (const test_support::LoggedLine& line : m_log.lines())
            if (line.message == text) return true;
        return false;
    }

    // gtest builds a new fixture object for each test, so each test has its own capture.
    test_support::LogCapture m_log;
};

// What the callback saw: the frame number read from each picture.
struct Pictures {
    // The test sets width and height before it opens the decoder: onPicture needs them to place
    // its chroma samples and to read the number.
    int width = 0;
    int height = 0;
    std::vector<int64_t> numbers;
    // Calls that came with a null luma plane; they add nothing to numbers.
    int emptyPictures = 0;
};

// Suits only handles opened with flags 5, since it expects the value given at open to come back
// unchanged. The user pointer must be a Pictures that outlives the handle's last decode.
void onPicture(int flags, void* planes[4], int strides[4], void* user) {
    auto* p = static_cast<Pictures*>(user);
    EXPECT_EQ(flags, 5);
    EXPECT_EQ(planes[3], nullptr);
    EXPECT_EQ(strides[3], 0);
    // Has to come before the stride and plane checks, which read through the pointers.
    if (planes[0] == nullptr) {
        ++p->emptyPictures;
        return;
    }
    // A stride may be wider than the row, so these are lower bounds; the two chroma strides,
    // however, must be equal.
    EXPECT_GE(strides[0], p->width);
    EXPECT_GE(strides[1], p->width / 2);
    EXPECT_EQ(strides[1], strides[2]);
    // The chroma planes of the pattern are flat grey: a swapped or shifted
    // plane pointer would read luma here.
    const auto* u = static_cast<const uint8_t*>(planes[1]);
    const auto* v = static_cast<const uint8_t*>(planes[2]);
    // U is sampled in the middle and V at its last pixel. For 320x192 the chroma planes are
    // 160x96, so these are row 48, column 80 and row 95, column 159. The margin of 8 allows for
    // lossy coding.
    EXPECT_NEAR(u[(p->height / 4) * strides[1] + p->width / 4], 128, 8);
    EXPECT_NEAR(v[(p->height / 2 - 1) * strides[2] + p->width / 2 - 1], 128, 8);
    p->numbers.push_back(media::readTestPatternNumber(static_cast<const uint8_t*>(planes[0]), strides[0],
                                                      p->width, p->height));
}

// Stands in where nothing is decoded. It must exist because open refuses a null callback, which
// would hide the argument under test.
void noPicture(int, void* [4], int[4], void*) {}

// Each row spoils one argument and leaves the others valid, so the refusal can be put down to that
// argument. The last two rows show that a well-formed but unknown kind gets a different message,
// and that kinds are matched with regard to case.
TEST_F(VideoDecoderTest, OpenRefusesBadArgumentsAndUnknownKinds) {
    struct Case {
        const char* kind;
        int flags, width, height, fps;
        VideoFrameCallback cb;
        const char* message;
    } cases[] = {
        {nullptr, 0, 320, 192, 30, noPicture, "invalid param"},
        {"", 0, 320, 192, 30, noPicture, "invalid param"},
        {"sw_dec_open_avc", -1, 320, 192, 30, noPicture, "invalid param"},
        {"sw_dec_open_avc", 0, 320, 192, 0, noPicture, "invalid param"},
        {"sw_dec_open_avc", 0, 0, 192, 30, noPicture, "invalid param"},
        {"sw_dec_open_avc", 0, 320, 192, 30, nullptr, "invalid param"},
        {"SW_DEC_OPEN_AVC", 0, 320, 192, 30, noPicture, "video decoder SW_DEC_OPEN_AVC is not supported"},
        {"vp9", 0, 320, 192, 30, noPicture, "video decoder vp9 is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(video_decoder_open(c.kind, c.flags, c.width, c.height, c.fps, nullptr, c.cb, nullptr),
                  nullptr);
        EXPECT_TRUE(logged(c.message));
    }
}

// Pins both sides of the limits: widths 15 and 7681 are refused while 16 and 7680 open, and height
// 4321 is refused while 4320 opens. The accepted rows use 1 fps, so the frame rate is at its
// lowest whole value there.
TEST_F(VideoDecoderTest, EveryBackEndKeepsTheSizeLimits) {
    const char* kinds[] = {"sw_dec_qx_avc", "sw_dec_open_avc", "sw_dec_mf_avc", "sw_dec_qx_hevc"};
    struct Size {
        int width, height, fps;
        bool opens;
    } sizes[] = {{15, 192, 30, false},
                 {7681, 192, 30, false},
                 {320, 4321, 30, false},
                 {16, 16, 1, true},
                 {7680, 4320, 1, true}};
    for (const char* kind : kinds) {
        for (const Size& s : sizes) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            VideoDecoderHandle* h =
                video_decoder_open(kind, 0, s.width, s.height, s.fps, nullptr, noPicture, nullptr);
            EXPECT_EQ(h != nullptr, s.opens);
            if (!s.opens) {
                // These sizes are positive, so the refusal is reported as a failed open with the
                // kind's name and not as "invalid param".
                EXPECT_TRUE(logged(std::string("video decoder ") + kind + " open failed"));
            }
            // Also reached with a null handle after a refused size, which close has to accept.
            video_decoder_close(h);
        }
    }
}

// A null handle gives -1 from decode and a log line, while close takes it quietly. Types 0 and 3
// lie on either side of the two that the hardware test asks for.
TEST_F(VideoDecoderTest, NullHandleAndUnknownHardwareTypes) {
    EXPECT_EQ(video_decoder_decode(nullptr, nullptr, 0), -1);
    EXPECT_TRUE(logged("decoder is null"));
    video_decoder_close(nullptr);
    EXPECT_EQ(video_decoder_hw_support(0), 0);
    EXPECT_EQ(video_decoder_hw_support(3), 0);
}

// The kinds here are known names that fail to open, so they log "open failed" and not the "is not
// supported" text of an unknown kind.
TEST_F(VideoDecoderTest, HardwareKindsReportNoHardwareAndDoNotOpen) {
    EXPECT_EQ(video_decoder_hw_support(1), 0);
    EXPECT_EQ(video_decoder_hw_support(2), 0);
    const char* kinds[] = {"hw_dec_dxva2_avc", "hw_dec_dxva2_hevc", "dxva2-avc"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(video_decoder_open(kind, 0, 1920, 1080, 60, nullptr, noPicture, nullptr), nullptr);
        EXPECT_TRUE(logged(std::string("video decoder ") + kind + " open failed"));
    }
    // These texts do not carry the kind's name, so they are looked up once after the loop.
    EXPECT_TRUE(logged("failed to CallMethod dxva2 type :67, ret :0"));
    EXPECT_TRUE(logged("failed to CallMethod dxva2 type :68, ret :0"));
    EXPECT_TRUE(logged("failed to init qx dxva2 codec"));
}

// One parameter set: the kind to open and which encoder makes a stream that it can read. The two
// must agree, or the decoder is fed the wrong codec.
struct StreamCase {
    const char* kind;
    bool hevc;
};

// Joins the log-capturing fixture with gtest's parameter interface, so TEST_P bodies can use both
// logged and GetParam.
class VideoDecoderStreamTest : public VideoDecoderTest, public ::testing::WithParamInterface<StreamCase> {};

// Holds every kind to one picture for each decode call, with no delay and no reordering.
TEST_P(VideoDecoderStreamTest, EachAccessUnitGivesItsPictureInOrder) {
    constexpr int kWidth = 320, kHeight = 192, kFrames = 40;
    std::unique_ptr<media::TestPatternEncoder> encoder =
        GetParam().hevc ? media::makeHevcPatternEncoder(kWidth, kHeight, 30, 1000000)
                        : media::makeH264PatternEncoder(kWidth, kHeight, 30, 1000000);
    ASSERT_NE(encoder, nullptr);
    // With an interval of 15 the 40 frames have IDR units at 0, 15 and 30. The checks below make
    // sure that the stream holds both IDR and dependent frames, so decoding depends on kept
    // reference pictures.
    std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, kFrames, 15);
    ASSERT_EQ(stream.size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(stream[0].idr);
    EXPECT_TRUE(stream[15].idr);
    EXPECT_FALSE(stream[1].idr);

    Pictures pictures;
    pictures.width = kWidth;
    pictures.height = kHeight;
    VideoDecoderHandle* h =
        video_decoder_open(GetParam().kind, 5, kWidth, kHeight, 30, nullptr, onPicture, &pictures);
    // Fatal, because the calls below would otherwise run on a null handle.
    ASSERT_NE(h, nullptr);
    for (const media::EncodedFrame& f : stream)
        EXPECT_EQ(video_decoder_decode(h, f.data.data(), static_cast<int>(f.data.size())), 0);
    // A negative length must be refused without a callback: an extra picture here would make
    // numbers longer than expected.
    EXPECT_EQ(video_decoder_decode(h, stream[0].data.data(), -1), -1);
    video_decoder_close(h);

    std::vector<int64_t> expected;
    // Plain 0 to 39 matches only while the pattern's number does not wrap within 40 frames.
    for (int i = 0; i < kFrames; ++i) expected.push_back(i);
    EXPECT_EQ(pictures.numbers, expected);
    EXPECT_EQ(pictures.emptyPictures, 0);
}

// The results of the decode calls are left unchecked, since a back end may refuse the bytes or
// swallow them. What counts is that the process survives, no numbered picture comes out and close
// still works.
TEST_P(VideoDecoderStreamTest, GarbageNeverCrashesAndTheHandleStillCloses) {
    Pictures pictures;
    pictures.width = 320;
    pictures.height = 192;
    VideoDecoderHandle* h =
        video_decoder_open(GetParam().kind, 5, 320, 192, 30, nullptr, onPicture, &pictures);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> garbage(4096);
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed, so each run feeds the same bytes. The
    // unsigned product wraps by definition, and the shift takes bits 16 to 23, which vary better
    // than the lowest ones.
    for (uint8_t& b : garbage) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    // A start code first so the parsers look at the bytes.
    garbage[0] = garbage[1] = garbage[2] = 0;
    garbage[3] = 1;
    // The same buffer goes in three times, so later calls meet whatever state the earlier ones
    // left.
    for (int i = 0; i < 3; ++i) video_decoder_decode(h, garbage.data(), static_cast<int>(garbage.size()));
    video_decoder_close(h);
    EXPECT_TRUE(pictures.numbers.empty());
}

// A header that names a larger picture than the stream codes: the window
// reads every picture at the opened size, so a back end either gives a
// picture of that size or refuses the unit; none hands over a smaller one
// (under ASan, reading one fails here).
constexpr int kOpenWidth = 1280, kOpenHeight = 720;

// pictures counts every callback, and shortStrides those whose rows are too narrow to read at the
// opened size. sum is not checked; it gives the bytes read a use.
struct WindowReads {
    int pictures = 0;
    int shortStrides = 0;
    unsigned sum = 0;
};

void readAsTheWindow(int, void* planes[4], int strides[4], void* user) {
    auto* w = static_cast<WindowReads*>(user);
    ++w->pictures;
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return;
    // Must precede the reads: with too short a stride the offsets below would not mean the last
    // pixel of a row.
    if (strides[0] < kOpenWidth || strides[1] < kOpenWidth / 2 || strides[2] < kOpenWidth / 2) {
        ++w->shortStrides;
        return;
    }
    // The last luma byte of the opened size. With a stride of 1280 the offset is 719 * 1280 + 1279
    // = 921599, the final byte of a 1280x720 plane, so a smaller buffer is overrun here.
    w->sum += static_cast<const uint8_t*>(planes[0])[(kOpenHeight - 1) * size_t(strides[0]) + kOpenWidth - 1];
    // The same for both chroma planes: row 359, column 639, which with a stride of 640 is offset
    // 230399.
    for (int p = 1; p < 3; ++p)
        w->sum += static_cast<const uint8_t*>(
            planes[p])[(kOpenHeight / 2 - 1) * size_t(strides[p]) + kOpenWidth / 2 - 1];
}

// The stream is coded at 64x32 but the decoder is opened at 1280x720. In the OpenH264 back end,
// for instance, a decoded 64x32 picture fails the size comparison and decode gives -4, which
// counts as refused here.
TEST_P(VideoDecoderStreamTest, StreamSmallerThanTheOpenedSizeGivesNoShortPicture) {
    std::unique_ptr<media::TestPatternEncoder> encoder =
        GetParam().hevc ? media::makeHevcPatternEncoder(64, 32, 30, 200000)
                        : media::makeH264PatternEncoder(64, 32, 30, 200000);
    ASSERT_NE(encoder, nullptr);
    const std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, 3, 0);
    WindowReads reads;
    int refused = 0;
    VideoDecoderHandle* h = nullptr;
    for (const media::EncodedFrame& f : stream) {
        // A refused unit closes the decoder; the adapter opens a new one.
        if (h == nullptr)
            h = video_decoder_open(GetParam().kind, 5, kOpenWidth, kOpenHeight, 30, nullptr, readAsTheWindow,
                                   &reads);
        ASSERT_NE(h, nullptr);
        // Each refusal drops the handle, so the next unit meets a fresh decoder without reference
        // pictures; it may be refused for that reason as well, and still counts.
        if (video_decoder_decode(h, f.data.data(), static_cast<int>(f.data.size())) < 0) {
            ++refused;
            video_decoder_close(h);
            h = nullptr;
        }
    }
    // The handle is null here if the last unit was refused.
    video_decoder_close(h);
    EXPECT_EQ(reads.shortStrides, 0);
    // A unit that is accepted without a callback would leave the sum below 3, so silently dropped
    // pictures fail too.
    EXPECT_EQ(reads.pictures + refused, 3) << "each unit gives a whole picture or is refused";
}

// Packed I420 copies of every picture a decoder gave, rows of the picture's
// width only.
struct PackedPictures {
    // Set by the owner before the first add; they decide how many bytes are taken from each plane.
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint8_t>> pictures;

    // Copies row by row so that stride padding never enters the comparison. Chroma dimensions are
    // halved with integer division, so even sizes are expected. For 320x180 a picture takes 57600
    // + 2 * 14400 = 86400 bytes.
    void add(void* const planes[3], const int strides[3]) {
        std::vector<uint8_t> packed;
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? width : width / 2;
            const int h = p == 0 ? height : height / 2;
            const auto* src = static_cast<const uint8_t*>(planes[p]);
            for (int y = 0; y < h; ++y)
                packed.insert(packed.end(), src + y * strides[p], src + y * strides[p] + w);
        }
        pictures.push_back(std::move(packed));
    }
};

// Calls without a picture are skipped, so they show up as a lower picture count in the test.
void onPackedPicture(int, void* planes[4], int strides[4], void* user) {
    if (planes[0] != nullptr) static_cast<PackedPictures*>(user)->add(planes, strides);
}

// The reference: libavcodec called directly, one thread, low delay.
PackedPictures decodeWithLibavcodec(bool hevc, int width, int height,
                                    const std::vector<media::EncodedFrame>& stream) {
    PackedPictures out;
    out.width = width;
    out.height = height;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Low delay and a single thread make libavcodec return a picture for a unit without holding it
    // back for reordering or frame threads.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_count = 1;
    // If the codec does not open, the result stays empty and the callers' check of the picture
    // count fails.
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (const media::EncodedFrame& f : stream) {
            // The packet only borrows the stream's bytes. The cast is needed because AVPacket
            // holds a non-const pointer.
            packet->data = const_cast<uint8_t*>(f.data.data());
            packet->size = static_cast<int>(f.data.size());
            avcodec_send_packet(context, packet);
            while (avcodec_receive_frame(context, frame) == 0) {
                void* planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
                // The pixels are copied before the frame is unreferenced, as its buffers may be
                // reused afterwards.
                out.add(planes, frame->linesize);
                av_frame_unref(frame);
            }
        }
        // Clears the borrowed pointer before the packet is freed. No draining packet is sent, so a
        // picture still held back would be missing from the result.
        packet->data = nullptr;
        packet->size = 0;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

// The codec-library kinds hand the decoder's own buffer on where its rows
// can be packed and copy it where they cannot (cropped rows, unaligned
// chroma rows): either way every byte must be libavcodec's, the reference
// frames must stay intact, and nothing may spill from one plane into the
// next.
TEST_F(VideoDecoderTest, CodecLibraryKindsGiveLibavcodecsPixelsAtEverySize) {
    // The sizes mix easy and awkward layouts. For H.264's 16-pixel blocks, 180 rows are coded as
    // 192 and 1080 as 1088, both with cropping, while 336 is a whole number of blocks but its
    // chroma width of 168 is not a multiple of 16.
    struct Size {
        int width, height;
    } sizes[] = {{512, 256}, {1280, 720}, {320, 180}, {336, 192}, {1920, 1080}};
    for (const bool hevc : {false, true}) {
        for (const Size& size : sizes) {
            const char* kind = hevc ? "sw_dec_qx_hevc" : "sw_dec_qx_avc";
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            std::unique_ptr<media::TestPatternEncoder> encoder =
                hevc
                    ? media::makeHevcPatternEncoder(size.width, size.height, 30, size.width * size.height * 4)
                    : media::makeH264PatternEncoder(size.width, size.height, 30, size.width * size.height * 4,
                                                    true);
            ASSERT_NE(encoder, nullptr);
            const std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, 24, 12);
            ASSERT_EQ(stream.size(), 24u);
            const PackedPictures reference = decodeWithLibavcodec(hevc, size.width, size.height, stream);
            // Shows that the reference itself has a picture for each unit before it is used to
            // judge the back end.
            ASSERT_EQ(reference.pictures.size(), stream.size());

            PackedPictures got;
            got.width = size.width;
            got.height = size.height;
            VideoDecoderHandle* h =
                video_decoder_open(kind, 0, size.width, size.height, 30, nullptr, onPackedPicture, &got);
            ASSERT_NE(h, nullptr);
            for (const media::EncodedFrame& f : stream)
                EXPECT_EQ(video_decoder_decode(h, f.data.data(), static_cast<int>(f.data.size())), 0);
            video_decoder_close(h);
            // Fatal because the loop indexes both lists with one counter.
            ASSERT_EQ(got.pictures.size(), reference.pictures.size());
            for (size_t i = 0; i < got.pictures.size(); ++i)
                EXPECT_TRUE(got.pictures[i] == reference.pictures[i]) << "picture " << i << " differs";
        }
    }
}

// A client that does not ask for plane records gets packed pictures of the
// opened size, also where the coded rows (1088 for 1080) do not pack.
TEST_F(VideoDecoderTest, CodecLibraryHandsPackedPicturesToClientsThatAskForNoPlanes) {
    const int width = 1920, height = 1080;
    std::unique_ptr<media::TestPatternEncoder> encoder =
        media::makeH264PatternEncoder(width, height, 30, width * height * 4, true);
    ASSERT_NE(encoder, nullptr);
    const std::vector<media::EncodedFrame> stream = media::encodePatternStream(*encoder, 0, 8, 4);
    const PackedPictures reference = decodeWithLibavcodec(false, width, height, stream);
    ASSERT_EQ(reference.pictures.size(), stream.size());

    // Loads the codec library directly and skips video_decoder_open, to act as a client of the
    // library itself. RTLD_NOW makes an unresolved symbol fail here and not in the middle of
    // decoding.
    void* module = dlopen(MORVA_CODEC_DIR "/libQxVpxDec.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto create = reinterpret_cast<VCodecCreateFn>(dlsym(module, "create"));
    auto release = reinterpret_cast<VCodecReleaseFn>(dlsym(module, "release"));
    ASSERT_TRUE(create != nullptr && release != nullptr);
    VCodec* codec = nullptr;
    ASSERT_EQ(create(&codec), 0);
    VCodecInitParam param{};
    param.codecType = kVCodecTypeH264Software;
    param.width = width;
    param.height = height;
    ASSERT_EQ(codec->Init(param, nullptr), 0);
    std::vector<std::vector<uint8_t>> got;
    // Captures nothing, so it converts to a plain function pointer; the list of pictures arrives
    // through context.
    auto onPicture = [](void* context, const unsigned char* picture) {
        // One packed picture: 1920 * 1080 * 3 / 2 = 3110400 bytes, the same length as a reference
        // picture. Rows of padding between the planes would shift the chroma and fail the
        // comparison.
        const size_t bytes = size_t{1920} * 1080 * 3 / 2;
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(picture, picture + bytes);
        return 0;
    };
    ASSERT_EQ(codec->SetCodecCallBack(&got, onPicture, nullptr), 0);
    for (const media::EncodedFrame& f : stream)
        EXPECT_EQ(codec->DoCodec(f.data.data(), static_cast<int>(f.data.size()), 0, nullptr), 0);
    // The order matters: the codec's code lives in the module, so it is shut down and released
    // before the module is unloaded.
    codec->Uninit();
    release(codec);
    dlclose(module);
    ASSERT_EQ(got.size(), reference.pictures.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == reference.pictures[i]) << "picture " << i << " differs";
}

// The kind doubles as the test's name suffix. gtest accepts only letters, digits and underscores
// there and needs each name to be unique, so a kind with a hyphen could not be added as it is.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VideoDecoderStreamTest,
    ::testing::Values(StreamCase{"sw_dec_qx_avc", false}, StreamCase{"sw_dec_open_avc", false},
                      StreamCase{"sw_dec_mf_avc", false}, StreamCase{"sw_dec_qx_hevc", true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.kind); });

}  // namespace
