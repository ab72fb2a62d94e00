// The "sw_dec_mf_avc" back end: H.264 through libavcodec's decoder in place
// of the Media Foundation transform, with the same results.

#include "gamelink/video/video_decoder_backends.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <new>

namespace cg::client::video {

namespace {

struct AvcodecState {
    int flags;
    int width;
    int height;
    int fps;
    AVCodecContext* context;
    AVPacket* packet;
    AVFrame* frame;
    VideoFrameCallback cb;
    void* user;
};

void release(AvcodecState* s) {
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    avcodec_free_context(&s->context);
    delete s;
}

}  // namespace

void* avcodecAvcOpen(int flags, int width, int height, int fps, void*, VideoFrameCallback cb, void* user) {
    if (!videoDecoderLimitsOk(width, height, fps, cb)) return nullptr;
    auto* s = new (std::nothrow) AvcodecState{flags, width, height, fps, nullptr, nullptr, nullptr, cb, user};
    if (s == nullptr) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr || (s->context = avcodec_alloc_context3(codec)) == nullptr) {
        release(s);
        return nullptr;
    }
    s->context->width = width;
    s->context->height = height;
    // One picture out per access unit, decoded on the caller's thread.
    s->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    s->context->thread_count = 1;
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (s->packet == nullptr || s->frame == nullptr || avcodec_open2(s->context, codec, nullptr) < 0) {
        release(s);
        return nullptr;
    }
    return s;
}

void avcodecAvcClose(void* state) {
    if (state != nullptr) release(static_cast<AvcodecState*>(state));
}

int avcodecAvcDecode(void* state, const unsigned char* data, int len) {
    auto* s = static_cast<AvcodecState*>(state);
    if (s == nullptr || len < 0) return -1;
    if (len == 0) return 0;
    // The packet only borrows the caller's bytes for the send call; the
    // decoder copies what it keeps (no AVBufferRef attached).
    s->packet->data = const_cast<uint8_t*>(data);
    s->packet->size = len;
    const int sent = avcodec_send_packet(s->context, s->packet);
    s->packet->data = nullptr;
    s->packet->size = 0;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return -7;
    for (;;) {
        const int got = avcodec_receive_frame(s->context, s->frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
        if (got < 0) return -8;
        const int fmt = s->frame->format;
        // The window reads the picture at the size the stream's header
        // states, which is the size this decoder was opened with: a smaller
        // picture (a header that does not match the stream) would be read
        // past its end, so it is refused as a short picture buffer is.
        if ((fmt != AV_PIX_FMT_YUV420P && fmt != AV_PIX_FMT_YUVJ420P) || s->frame->width < s->width ||
            s->frame->height < s->height) {
            av_frame_unref(s->frame);
            return -15;
        }
        void* planes[4] = {s->frame->data[0], s->frame->data[1], s->frame->data[2], nullptr};
        int strides[4] = {s->frame->linesize[0], s->frame->linesize[1], s->frame->linesize[2], 0};
        s->cb(s->flags, planes, strides, s->user);
        av_frame_unref(s->frame);
    }
}

}  // namespace cg::client::video
