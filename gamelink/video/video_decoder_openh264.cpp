// The "sw_dec_open_avc" back end over OpenH264.

#include "gamelink/video/video_decoder_backends.h"

#include <wels/codec_api.h>

#include <cstring>
#include <new>

namespace cg::client::video {

namespace {

// decode's result for a picture smaller than the opened size.
constexpr int kPictureTooSmall = -4;

struct OpenH264State {
    int flags;
    int width;
    int height;
    int fps;
    ISVCDecoder* decoder;
    VideoFrameCallback cb;
    void* user;
};

void destroyDecoder(ISVCDecoder* decoder) {
    if (decoder == nullptr) return;
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
}

}  // namespace

void* openh264Open(int flags, int width, int height, int fps, void*, VideoFrameCallback cb, void* user) {
    if (!videoDecoderLimitsOk(width, height, fps, cb)) return nullptr;
    auto* s = new (std::nothrow) OpenH264State{flags, width, height, fps, nullptr, cb, user};
    if (s == nullptr) return nullptr;
    if (WelsCreateDecoder(&s->decoder) != 0 || s->decoder == nullptr) {
        delete s;
        return nullptr;
    }
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.size = 8;
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_SVC;
    if (s->decoder->Initialize(&param) != 0) {
        destroyDecoder(s->decoder);
        delete s;
        return nullptr;
    }
    return s;
}

void openh264Close(void* state) {
    auto* s = static_cast<OpenH264State*>(state);
    if (s == nullptr) return;
    destroyDecoder(s->decoder);
    delete s;
}

int openh264Decode(void* state, const unsigned char* data, int len) {
    auto* s = static_cast<OpenH264State*>(state);
    if (s == nullptr || len < 0) return -1;
    unsigned char* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    int width = 0;
    int height = 0;
    DECODING_STATE result;
    // Linux has no structured exceptions to catch a fault inside the
    // library; a C++ exception escaping it is what this guard can stop.
    try {
        // DecodeFrameNoDelay: one access unit in, its picture out in the
        // same call, so a stream of N units gives N pictures.
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        result = s->decoder->DecodeFrameNoDelay(data, len, planes, &info);
        if (result == dsErrorFree && info.iBufferStatus == 1) {
            strides[0] = info.UsrData.sSystemBuffer.iStride[0];
            strides[1] = info.UsrData.sSystemBuffer.iStride[1];
            width = info.UsrData.sSystemBuffer.iWidth;
            height = info.UsrData.sSystemBuffer.iHeight;
        } else {
            planes[0] = nullptr;
        }
    } catch (...) {
        return -2;
    }
    if (result == dsFramePending) return 0;
    if (result != dsErrorFree) return -3;
    // The window reads the picture at the size the stream's header states,
    // which is the size this decoder was opened with: a smaller picture (a
    // header that does not match the stream) would be read past its end.
    if (planes[0] != nullptr && (width < s->width || height < s->height)) return kPictureTooSmall;
    if (planes[0] != nullptr) {
        // The library reports one chroma stride for both planes.
        strides[2] = strides[1];
        void* out[4] = {planes[0], planes[1], planes[2], nullptr};
        s->cb(s->flags, out, strides, s->user);
    }
    return 0;
}

}  // namespace cg::client::video
