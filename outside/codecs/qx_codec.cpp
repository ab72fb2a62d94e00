// Our stand-in for the software codec libraries libQxVpxDec.so (H.264) and
// libQxHevcDec.so (HEVC): a VCodec over libavcodec's decoder, built once per
// codec with QX_CODEC_HEVC set to 0 or 1. Pictures go to the picture
// callback during DoCodec, of the size given to Init.
//
// A client that asked for plane records (kVCodecMethodPlanePictures) gets
// the decoder's own planes with the shown height and the decoder's strides:
// no copy whatever the coded size (a 1080-row H.264 stream is coded as 1088
// rows). Otherwise pictures are tightly packed I420, and where the
// picture's rows can be packed (no cropped rows) the decoder writes straight
// into packed buffers; otherwise each picture is copied into one packed
// buffer. Either way, where the row lengths w and w/2 meet libavcodec's
// alignment, the decoder's buffers come from a pool of our own without row
// padding.

#include "outside/codecs/vcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class QxCodec : public VCodec {
public:
    ~QxCodec() override { Uninit(); }

    int Init(VCodecInitParam param, void*) override {
        const int32_t expected = QX_CODEC_HEVC ? kVCodecTypeHevc : kVCodecTypeH264Software;
        if (m_context != nullptr || param.codecType != expected || param.width < 2 || param.height < 2)
            return -1;
        const AVCodec* codec = avcodec_find_decoder(QX_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (codec == nullptr) return -2;
        m_context = avcodec_alloc_context3(codec);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        if (m_context == nullptr || m_packet == nullptr || m_frame == nullptr) {
            Uninit();
            return -3;
        }
        m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_context->thread_count = 1;
        // No frame threads: the pool below is used from the decoding thread.
        m_context->thread_type = 0;
        m_context->opaque = this;
        m_context->get_buffer2 = &QxCodec::getBuffer;
        m_width = param.width;
        m_height = param.height;
        if (avcodec_open2(m_context, codec, nullptr) < 0) {
            Uninit();
            return -4;
        }
        return 0;
    }

    int Uninit() override {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
        // Buffers still held elsewhere keep the pool alive until released.
        av_buffer_pool_uninit(&m_pool);
        m_poolBytes = 0;
        return 0;
    }

    const char* GetVersion() override { return QX_CODEC_HEVC ? "QxHevcDec avcodec" : "QxVpxDec avcodec"; }

    int SetCodecCallBack(void* context, VCodecPictureCallback callback, void*) override {
        m_callbackContext = context;
        m_callback = callback;
        return 0;
    }

    int Reserved5() override { return 0; }

    int DoCodec(const unsigned char* data, int len, int, void*) override {
        if (m_context == nullptr || data == nullptr || len < 0) return -1;
        if (len == 0) return 0;
        m_packet->data = const_cast<uint8_t*>(data);
        m_packet->size = len;
        const int sent = avcodec_send_packet(m_context, m_packet);
        m_packet->data = nullptr;
        m_packet->size = 0;
        if (sent < 0 && sent != AVERROR(EAGAIN)) return -2;
        for (;;) {
            const int got = avcodec_receive_frame(m_context, m_frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
            if (got < 0) return -3;
            const bool i420 = m_frame->format == AV_PIX_FMT_YUV420P || m_frame->format == AV_PIX_FMT_YUVJ420P;
            if (i420 && m_callback != nullptr) deliver();
            av_frame_unref(m_frame);
            if (!i420) return -4;
        }
    }

    int CallMethod(int method, void* param, void*) override {
        if (method == kVCodecMethodPlanePictures && param != nullptr) {
            // Buffers of the pool still in flight are handed on as planes too.
            m_planePictures = true;
            *static_cast<uint8_t*>(param) = 1;
        }
        return 0;
    }

private:
    void deliver() {
        if (!m_planePictures) {
            m_callback(m_callbackContext, isPacked() ? m_frame->data[0] : pack());
            return;
        }
        VCodecPlanes record{};
        record.width = m_width;
        record.height = m_height;
        if (m_frame->width == m_width && m_frame->height == m_height) {
            for (int p = 0; p < 3; ++p) {
                record.planes[p] = m_frame->data[p];
                record.strides[p] = m_frame->linesize[p];
            }
        } else {
            // Another size than opened: cut or padded into the packed copy.
            const unsigned char* packed = pack();
            const size_t luma = static_cast<size_t>(m_width) * m_height;
            record.planes[0] = packed;
            record.planes[1] = packed + luma;
            record.planes[2] = packed + luma + luma / 4;
            record.strides[0] = m_width;
            record.strides[1] = record.strides[2] = m_width / 2;
        }
        m_callback(m_callbackContext, reinterpret_cast<const unsigned char*>(&record));
    }

    // Bytes a packed buffer has beyond the picture: libavcodec's motion
    // compensation may read a few rows and bytes past a plane (never
    // writing them), which for the last plane lie past the picture.
    static constexpr size_t kPoolTailRows = 40;
    static constexpr size_t kPoolTailBytes = 256;
    // Coded rows past the shown ones that a pool buffer takes (H.264 codes
    // whole 16-row macroblocks, HEVC up to 64-row blocks).
    static constexpr int kMaxCodedExtraRows = 64;

    // The decoded picture is already packed I420 of the opened size.
    bool isPacked() const {
        const AVFrame* f = m_frame;
        const size_t luma = static_cast<size_t>(m_width) * m_height;
        return f->width == m_width && f->height == m_height && f->linesize[0] == m_width &&
               f->linesize[1] == m_width / 2 && f->linesize[2] == m_width / 2 &&
               f->data[1] == f->data[0] + luma && f->data[2] == f->data[1] + luma / 4;
    }

    // A buffer of our own pool when libavcodec accepts rows of w and w/2
    // bytes at the plane starts below, the default buffers otherwise. For
    // packed pictures the frame asked for must be exactly the opened size
    // (nothing to crop); for plane records it may have coded rows below the
    // shown ones (1088 for 1080), each plane then holding the coded rows.
    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
        auto* self = static_cast<QxCodec*>(context->opaque);
        const int w = self->m_width;
        const int h = self->m_height;
        const int rows = frame->height;  // coded rows the decoder writes
        const bool i420 = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
        const bool rowsFit = self->m_planePictures ? rows >= h && rows <= h + kMaxCodedExtraRows : rows == h;
        if (!i420 || frame->width != w || !rowsFit || w % 4 != 0 || rows % 2 != 0)
            return avcodec_default_get_buffer2(context, frame, flags);
        int alignedW = w;
        int alignedH = rows;
        int strideAlign[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(context, &alignedW, &alignedH, strideAlign);
        const size_t luma = static_cast<size_t>(w) * rows;
        const int align = std::max({strideAlign[0], strideAlign[1], strideAlign[2], 1});
        if (alignedW != w || w % align != 0 || (w / 2) % align != 0 || luma % align != 0 ||
            (luma / 4) % align != 0)
            return avcodec_default_get_buffer2(context, frame, flags);
        const size_t bytes = luma * 3 / 2 + kPoolTailRows * w + kPoolTailBytes;
        if (self->m_pool == nullptr || self->m_poolBytes != bytes) {
            av_buffer_pool_uninit(&self->m_pool);
            self->m_pool = av_buffer_pool_init(bytes, nullptr);
            self->m_poolBytes = self->m_pool != nullptr ? bytes : 0;
            if (self->m_pool == nullptr) return AVERROR(ENOMEM);
        }
        frame->buf[0] = av_buffer_pool_get(self->m_pool);
        if (frame->buf[0] == nullptr) return AVERROR(ENOMEM);
        uint8_t* base = frame->buf[0]->data;
        frame->data[0] = base;
        frame->data[1] = base + luma;
        frame->data[2] = base + luma + luma / 4;
        frame->linesize[0] = w;
        frame->linesize[1] = w / 2;
        frame->linesize[2] = w / 2;
        frame->extended_data = frame->data;
        return 0;
    }

    // Copies the decoded picture into the packed buffer of the opened size
    // and returns it; a smaller picture leaves the rest as it was, a larger
    // one is cut.
    const unsigned char* pack() {
        if (m_picture.empty()) m_picture.assign(static_cast<size_t>(m_width) * m_height * 3 / 2, 0);
        uint8_t* dst = m_picture.data();
        const int planeW[3] = {m_width, m_width / 2, m_width / 2};
        const int planeH[3] = {m_height, m_height / 2, m_height / 2};
        const int srcW[3] = {m_frame->width, m_frame->width / 2, m_frame->width / 2};
        const int srcH[3] = {m_frame->height, m_frame->height / 2, m_frame->height / 2};
        for (int p = 0; p < 3; ++p) {
            const int rows = std::min(planeH[p], srcH[p]);
            const int cols = std::min(planeW[p], srcW[p]);
            for (int y = 0; y < rows; ++y)
                std::memcpy(dst + static_cast<size_t>(y) * planeW[p],
                            m_frame->data[p] + static_cast<size_t>(y) * m_frame->linesize[p], cols);
            dst += static_cast<size_t>(planeW[p]) * planeH[p];
        }
        return m_picture.data();
    }

    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_picture;  // the copy's target, made on first use
    AVBufferPool* m_pool = nullptr;  // packed buffers of m_poolBytes each
    size_t m_poolBytes = 0;
    bool m_planePictures = false;  // the client takes VCodecPlanes records
    void* m_callbackContext = nullptr;
    VCodecPictureCallback m_callback = nullptr;
};

}  // namespace

QX_EXPORT int create(VCodec** out) {
    if (out == nullptr) return -1;
    *out = new (std::nothrow) QxCodec();
    return *out == nullptr ? -1 : 0;
}

QX_EXPORT void release(VCodec* codec) { delete codec; }
