/*
 * Routes the exported decoder calls to one of several back ends, chosen once by name when a
 * decoder is opened. The handle keeps a copy of the chosen table row beside the back end's opaque
 * state, so decode and close go straight through its function pointers without another lookup. A
 * handle must come from a successful open, and close ends its life.
 */
#include "gamelink/video/video_decoder.h"

#include "gamelink/report/report_log.h"
#include "gamelink/video/video_decoder_backends.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace cg::client::video {

namespace {

// State travels as void*, so a row must pair an open with the close and decode that cast to the
// same type. The qx rows can share theirs because both opens build one kind of state, and so can
// the hw_dec_dxva2 rows.
const VideoDecoderBackend kBackends[] = {
    {"sw_dec_qx_avc", qxAvcOpen, qxClose, qxDecode},
    {"sw_dec_open_avc", openh264Open, openh264Close, openh264Decode},
    {"sw_dec_mf_avc", avcodecAvcOpen, avcodecAvcClose, avcodecAvcDecode},
    {"dxva2-avc", platformDxva2Open, platformDxva2Close, platformDxva2Decode},
    {"sw_dec_qx_hevc", qxHevcOpen, qxClose, qxDecode},
    {"hw_dec_dxva2_avc", dxva2AvcOpen, dxva2Close, dxva2Decode},
    {"hw_dec_dxva2_hevc", dxva2HevcOpen, dxva2Close, dxva2Decode},
};

}  // namespace

const VideoDecoderBackend* videoDecoderBackends(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof(kBackends) / sizeof(kBackends[0]));
    return kBackends;
}

// Both ends are inclusive, and the limits do not swap for portrait: 4320x7680 is refused because
// its height exceeds 4320.
bool videoDecoderLimitsOk(int width, int height, int fps, VideoFrameCallback cb) {
    return width >= 16 && width <= 7680 && height >= 16 && height <= 4320 && fps >= 1 && cb != nullptr;
}

}  // namespace cg::client::video

using cg::client::video::kBackends;

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

extern "C" {

VideoDecoderHandle* video_decoder_open(const char* kind, int flags, int width, int height, int fps,
                                       void* extra, VideoFrameCallback cb, void* user) {
    VLOG(REPORT_LOG_TRACE, "%s", "");
    // Looser than videoDecoderLimitsOk: an 8x8 request passes here and is refused by the back
    // end's own check, which ends in the "open failed" branch.
    if (kind == nullptr || kind[0] == '\0' || flags < 0 || width < 1 || height < 1 || fps < 1 ||
        cb == nullptr) {
        VLOG(REPORT_LOG_ERROR, "invalid param");
        return nullptr;
    }
    const VideoDecoderBackend* backend = nullptr;
    for (const VideoDecoderBackend& b : kBackends) {
        if (std::strcmp(b.kind, kind) == 0) {
            backend = &b;
            break;
        }
    }
    if (backend == nullptr) {
        VLOG(REPORT_LOG_INFO, "video decoder %s is not supported", kind);
        return nullptr;
    }
    auto* handle = new (std::nothrow) VideoDecoderHandle{};
    if (handle == nullptr) {
        VLOG(REPORT_LOG_ERROR, "no enough memory");
        return nullptr;
    }
    handle->backend = *backend;
    handle->state = handle->backend.open(flags, width, height, fps, extra, cb, user);
    if (handle->state == nullptr) {
        VLOG(REPORT_LOG_INFO, "video decoder %s open failed", kind);
        delete handle;
        return nullptr;
    }
    VLOG(REPORT_LOG_TRACE, "%s", "");
    return handle;
}

int video_decoder_decode(VideoDecoderHandle* handle, const unsigned char* data, int len) {
    if (handle == nullptr) {
        VLOG(REPORT_LOG_INFO, "decoder is null");
        return -1;
    }
    return handle->backend.decode(handle->state, data, len);
}

void video_decoder_close(VideoDecoderHandle* handle) {
    VLOG(REPORT_LOG_TRACE, "%s", "");
    if (handle == nullptr) return;
    // The state goes first, because the close pointer and the state pointer both live in the
    // handle.
    handle->backend.close(handle->state);
    delete handle;
    VLOG(REPORT_LOG_TRACE, "%s", "");
}

int video_decoder_hw_support(int type) {
    if (type == 1) return cg::client::video::dxva2Supports(67);
    if (type == 2) return cg::client::video::dxva2Supports(68);
    return 0;
}

}  // extern "C"
