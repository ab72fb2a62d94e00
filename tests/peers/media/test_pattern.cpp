/*
 * Draws numbered test pictures, reads the number back from decoded luma, and encodes the pictures
 * as H.264 or HEVC. The number is carried by the position of one bright block on a darker moving
 * ramp, so it survives lossy coding but repeats after one pass over the grid. Both encoders draw
 * into their own I420 buffer and hand back one compressed picture per call, so a missing picture
 * counts as a failure. The factories return only encoders that opened, and the stream helper
 * drives either kind through the common interface.
 */
#include "tests/peers/media/test_pattern.h"

#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstring>

namespace media {

namespace {

// Cells are 32 by 32 pixels with the bright block centred in them, leaving an 8-pixel margin all
// round.
constexpr int kBlock = 16;

// Block positions: a grid of cells of 2 blocks; the number picks the cell.
int cellsAcross(int width) { return width / (2 * kBlock); }
int cellsDown(int height) { return height / (2 * kBlock); }

}  // namespace

// The number of distinct positions: 1280x720 has 40 cells across and 22 down, so 880. The leftover
// 16 rows hold no cell. Each side must be at least 32 pixels, or this is zero and drawing would
// divide by it.
int testPatternPeriod(int width, int height) { return cellsAcross(width) * cellsDown(height); }

// i420 must have room for width * height * 3 / 2 bytes, with even sides. The background goes
// first, since the block is painted over it.
void drawTestPattern(int64_t number, int width, int height, uint8_t* i420, bool detailed) {
    uint8_t* y = i420;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            // A diagonal ramp from 16 to 79 that shifts by two levels per number, so successive
            // pictures differ everywhere and not just at the block.
            int v = 16 + static_cast<int>((col + row + number * 2) % 64);
            if (detailed) {
                // Texture that drifts with the frame: stays below the block's
                // brightness so the frame number still reads.
                uint32_t h = static_cast<uint32_t>((col + number * 3) * 73856093u) ^
                             static_cast<uint32_t>((row + number) * 19349663u);
                h ^= h >> 13;
                // The top five bits of the hash lift the luma to at most 79 + 31 = 110, still well
                // under the 180 the reader looks for.
                v += static_cast<int>((h * 0x5bd1e995u) >> 27);  // 0..31
            }
            y[row * width + col] = static_cast<uint8_t>(v);
        }
    }
    const int cells = cellsAcross(width) * cellsDown(height);
    // For number 45 at 1280x720 the cell is 45, which is column 5 of row 1, so the block's corner
    // lands at bx = 168, by = 40.
    const int cell = static_cast<int>(number % cells);
    const int bx = (cell % cellsAcross(width)) * 2 * kBlock + kBlock / 2;
    const int by = (cell / cellsAcross(width)) * 2 * kBlock + kBlock / 2;
    for (int row = by; row < by + kBlock; ++row)
        for (int col = bx; col < bx + kBlock; ++col) y[row * width + col] = 235;
    uint8_t* u = i420 + width * height;
    uint8_t* v = u + (width / 2) * (height / 2);
    // 128 is neutral chroma, so the plain pattern is grey. The detailed one overwrites both planes
    // with ramps from 96 to 159.
    std::memset(u, 128, (width / 2) * (height / 2));
    std::memset(v, 128, (width / 2) * (height / 2));
    if (detailed) {
        for (int row = 0; row < height / 2; ++row)
            for (int col = 0; col < width / 2; ++col) {
                u[row * (width / 2) + col] = static_cast<uint8_t>(96 + ((col * 2 + number) % 64));
                v[row * (width / 2) + col] = static_cast<uint8_t>(96 + ((row * 2 + number) % 64));
            }
    }
}

// Returns the number modulo testPatternPeriod, or -1 when no block is found. Cells are scanned row
// by row, the same order in which drawing numbers them. The stride is separate from the width
// because decoders may pad their rows.
int64_t readTestPatternNumber(const uint8_t* luma, int stride, int width, int height) {
    const int across = cellsAcross(width);
    const int down = cellsDown(height);
    for (int cy = 0; cy < down; ++cy) {
        for (int cx = 0; cx < across; ++cx) {
            // The centre of the block: for cell 45 at 1280x720 that is x = 176, yy = 48. The
            // second sample, 4 pixels up and left, is also inside the block, so one stray bright
            // pixel is not enough for a match.
            const int x = cx * 2 * kBlock + kBlock / 2 + kBlock / 2;
            const int yy = cy * 2 * kBlock + kBlock / 2 + kBlock / 2;
            // The ramp stays below 80; the block sits near 235.
            if (luma[yy * stride + x] > 180 && luma[(yy - 4) * stride + x - 4] > 180) return cy * across + cx;
        }
    }
    return -1;
}

namespace {

// H.264 through OpenH264's own interface. open must succeed before encode is called, because
// encode uses the encoder and the sizes it stores.
class OpenH264PatternEncoder : public TestPatternEncoder {
public:
    ~OpenH264PatternEncoder() override {
        if (m_encoder != nullptr) {
            m_encoder->Uninitialize();
            WelsDestroySVCEncoder(m_encoder);
        }
    }

    bool open(int width, int height, int fps, int bitrateBps, bool detailed) {
        m_detailed = detailed;
        if (WelsCreateSVCEncoder(&m_encoder) != 0 || m_encoder == nullptr) return false;
        // Errors only: without frame skipping OpenH264 warns that it cannot
        // hold the bitrate exactly, which a test pattern does not need.
        int traceLevel = WELS_LOG_ERROR;
        m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
        SEncParamExt param;
        // Fills in every parameter first, so the lines below state only what differs or must be
        // set.
        m_encoder->GetDefaultParams(&param);
        param.iUsageType = CAMERA_VIDEO_REAL_TIME;
        param.fMaxFrameRate = static_cast<float>(fps);
        param.iPicWidth = width;
        param.iPicHeight = height;
        param.iTargetBitrate = bitrateBps;
        param.iRCMode = RC_BITRATE_MODE;
        // Each number must yield a picture; encode reports a skipped one as a failure.
        param.bEnableFrameSkip = false;
        // Zero turns off periodic intra pictures, leaving their timing to the forceIdr argument.
        param.uiIntraPeriod = 0;
        param.iSpatialLayerNum = 1;
        param.iMultipleThreadIdc = 1;
        // The single spatial layer repeats the size, rate and bitrate of the whole picture.
        param.sSpatialLayers[0].iVideoWidth = width;
        param.sSpatialLayers[0].iVideoHeight = height;
        param.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
        param.sSpatialLayers[0].iSpatialBitrate = bitrateBps;
        param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        if (m_encoder->InitializeExt(&param) != 0) return false;
        int format = videoFormatI420;
        m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        m_width = width;
        m_height = height;
        m_fps = fps;
        m_picture.resize(static_cast<size_t>(width) * height * 3 / 2);
        return true;
    }

    bool encode(int64_t number, bool forceIdr, EncodedFrame* out) override {
        drawTestPattern(number, m_width, m_height, m_picture.data(), m_detailed);
        SSourcePicture pic;
        std::memset(&pic, 0, sizeof(pic));
        pic.iPicWidth = m_width;
        pic.iPicHeight = m_height;
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = m_width;
        pic.iStride[1] = pic.iStride[2] = m_width / 2;
        pic.pData[0] = m_picture.data();
        // The planes lie back to back in m_picture as drawTestPattern wrote them: Y, then U, then
        // V, with no row padding.
        pic.pData[1] = pic.pData[0] + m_width * m_height;
        pic.pData[2] = pic.pData[1] + (m_width / 2) * (m_height / 2);
        // Milliseconds: number 45 at 30 fps gives 1500.
        pic.uiTimeStamp = number * 1000 / m_fps;
        if (forceIdr) m_encoder->ForceIntraFrame(true);
        SFrameBSInfo info;
        std::memset(&info, 0, sizeof(info));
        if (m_encoder->EncodeFrame(&pic, &info) != cmResultSuccess) return false;
        // EncodeFrame can succeed without producing a picture, so the frame type is checked as
        // well.
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return false;
        out->data.clear();
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            int size = 0;
            // A layer's NAL units are contiguous in pBsBuf, so their summed lengths give its size:
            // units of 15 and 8 bytes make 23. The bytes are copied because the buffer belongs to
            // the encoder.
            for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
            out->data.insert(out->data.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        out->idr = info.eFrameType == videoFrameTypeIDR;
        return !out->data.empty();
    }

private:
    ISVCEncoder* m_encoder = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_fps = 0;
    bool m_detailed = false;
    std::vector<uint8_t> m_picture;
};

// HEVC through libavcodec's libx265 wrapper, set up so that each frame sent gives its packet at
// once. As above, encode relies on a successful open.
class X265PatternEncoder : public TestPatternEncoder {
public:
    // These calls accept null pointers, so an open that failed halfway is cleaned up here too.
    ~X265PatternEncoder() override {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_context);
    }

    bool open(int width, int height, int fps, int bitrateBps) {
        // Asked for by name because the private options below belong to this wrapper. A libavcodec
        // built without it makes open fail.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
        if (codec == nullptr) return false;
        m_context = avcodec_alloc_context3(codec);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (m_context == nullptr || m_frame == nullptr || m_packet == nullptr) return false;
        m_context->width = width;
        m_context->height = height;
        // One tick per frame, which lets encode use the picture number directly as the pts.
        m_context->time_base = AVRational{1, fps};
        m_context->framerate = AVRational{fps, 1};
        m_context->pix_fmt = AV_PIX_FMT_YUV420P;
        m_context->bit_rate = bitrateBps;
        // So long a group that ordinary streams get their key frames only from forceIdr.
        m_context->gop_size = 100000;
        // B-frames would need later pictures first. Together with zerolatency and a single frame
        // thread this removes the delay; otherwise the receive right after the send in encode
        // would find no packet and fail.
        m_context->max_b_frames = 0;
        av_opt_set(m_context->priv_data, "preset", "ultrafast", 0);
        av_opt_set(m_context->priv_data, "tune", "zerolatency", 0);
        av_opt_set(m_context->priv_data, "forced-idr", "1", 0);
        // repeat-headers puts the parameter sets before each key frame, so decoding can begin at
        // any of them.
        av_opt_set(m_context->priv_data, "x265-params", "log-level=error:repeat-headers=1:frame-threads=1",
                   0);
        if (avcodec_open2(m_context, codec, nullptr) < 0) return false;
        m_frame->format = AV_PIX_FMT_YUV420P;
        m_frame->width = width;
        m_frame->height = height;
        if (av_frame_get_buffer(m_frame, 0) < 0) return false;
        m_picture.resize(static_cast<size_t>(width) * height * 3 / 2);
        return true;
    }

    bool encode(int64_t number, bool forceIdr, EncodedFrame* out) override {
        const int w = m_context->width;
        const int h = m_context->height;
        drawTestPattern(number, w, h, m_picture.data());
        // The encoder may still reference the previous picture's buffer, which must not change
        // under it.
        if (av_frame_make_writable(m_frame) < 0) return false;
        const uint8_t* src[3] = {m_picture.data(), m_picture.data() + w * h,
                                 m_picture.data() + w * h + w * h / 4};
        const int planeW[3] = {w, w / 2, w / 2};
        const int planeH[3] = {h, h / 2, h / 2};
        // Copied row by row because linesize may be larger than the plane's width.
        for (int p = 0; p < 3; ++p)
            for (int row = 0; row < planeH[p]; ++row)
                std::memcpy(m_frame->data[p] + row * m_frame->linesize[p], src[p] + row * planeW[p],
                            planeW[p]);
        m_frame->pts = number;
        // NONE leaves the picture type to the encoder.
        m_frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(m_context, m_frame) < 0) return false;
        if (avcodec_receive_packet(m_context, m_packet) < 0) return false;
        out->data.assign(m_packet->data, m_packet->data + m_packet->size);
        out->idr = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(m_packet);
        return true;
    }

private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    std::vector<uint8_t> m_picture;
};

}  // namespace

// Null when the encoder cannot be opened; the half-built object is then released by its
// unique_ptr.
std::unique_ptr<TestPatternEncoder> makeH264PatternEncoder(int width, int height, int fps, int bitrateBps,
                                                           bool detailed) {
    auto encoder = std::make_unique<OpenH264PatternEncoder>();
    if (!encoder->open(width, height, fps, bitrateBps, detailed)) return nullptr;
    return encoder;
}

std::unique_ptr<TestPatternEncoder> makeHevcPatternEncoder(int width, int height, int fps, int bitrateBps) {
    auto encoder = std::make_unique<X265PatternEncoder>();
    if (!encoder->open(width, height, fps, bitrateBps)) return nullptr;
    return encoder;
}

// Encodes consecutive numbers starting at first. The interval counts from the start of this call
// and not from the picture number: count 90 with interval 30 forces an IDR at i = 0, 30 and 60.
// With zero or less, only the first picture is forced.
std::vector<EncodedFrame> encodePatternStream(TestPatternEncoder& encoder, int64_t first, int count,
                                              int idrInterval) {
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < count; ++i) {
        EncodedFrame f;
        const bool idr = i == 0 || (idrInterval > 0 && i % idrInterval == 0);
        // One failure discards the frames made so far, so a caller gets the whole stream or an
        // empty one.
        if (!encoder.encode(first + i, idr, &f)) return {};
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace media
