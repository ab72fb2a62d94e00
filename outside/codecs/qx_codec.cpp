// Our stand-in for the software codec libraries libQxVpxDec.so (H.264) and
// libQxHevcDec.so (HEVC): a VCodec over libavcodec's decoder, built once per
// codec with QX_CODEC_HEVC set to 0 or 1. Pictures go to the picture
// callback during DoCodec as tightly packed I420 of the size given to Init.

#include "outside/codecs/vcodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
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
        if (avcodec_open2(m_context, codec, nullptr) < 0) {
            Uninit();
            return -4;
        }
        m_width = param.width;
        m_height = param.height;
        m_picture.assign(static_cast<size_t>(m_width) * m_height * 3 / 2, 0);
        return 0;
    }

    int Uninit() override {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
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
            if (i420) {
                pack();
                if (m_callback != nullptr) m_callback(m_callbackContext, m_picture.data());
            }
            av_frame_unref(m_frame);
            if (!i420) return -4;
        }
    }

    int CallMethod(int, void*, void*) override { return 0; }

private:
    // Copies the decoded picture into the packed buffer of the opened size;
    // a smaller picture leaves the rest as it was, a larger one is cut.
    void pack() {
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
    }

    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_picture;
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
