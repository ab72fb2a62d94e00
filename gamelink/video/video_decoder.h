#pragma once

// The video decoder front end: opens a decoder of a named kind, feeds it
// one compressed access unit at a time, hands every decoded picture to a
// callback and closes it again.
//
// Kinds, looked up in this order by exact name:
//   "sw_dec_qx_avc"     H.264 through the codec library libQxVpxDec.so
//   "sw_dec_open_avc"   H.264 through OpenH264
//   "sw_dec_mf_avc"     H.264 through libavcodec
//   "dxva2-avc"         H.264 in hardware on the platform DXVA2 device
//   "sw_dec_qx_hevc"    HEVC through the codec library libQxHevcDec.so
//   "hw_dec_dxva2_avc"  H.264 in hardware through libffdxva2.so
//   "hw_dec_dxva2_hevc" HEVC in hardware through libffdxva2.so
//
// Threads: no locks and no global state besides the read-only table. A
// handle is used by one thread at a time; the software back ends call the
// frame callback synchronously inside decode, on the caller's thread.

#include "gamelink/gamelink_export.h"

// planes: Y, U, V (I420 order whatever the decoder's layout) and null;
// strides in bytes per row, the fourth 0. A back end that presented the
// picture itself passes four null planes and four zero strides. Both arrays
// and the picture memory are valid only during the call.
typedef void (*VideoFrameCallback)(int flags, void* planes[4], int strides[4], void* user);

// One back end. open checks width 16..7680, height 16..4320, fps >= 1 and a
// callback, and returns its state or null; decode returns a negative number
// on failure (callers then close the decoder) and 0 or a positive status on
// success; close releases and frees the state.
struct VideoDecoderBackend {
    const char* kind;
    void* (*open)(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb, void* user);
    void (*close)(void* state);
    int (*decode)(void* state, const unsigned char* data, int len);
};

// Owned by the caller from video_decoder_open to video_decoder_close.
struct VideoDecoderHandle {
    VideoDecoderBackend backend;
    void* state;
};

extern "C" {

// Null on bad arguments (null or empty kind, negative flags, width, height
// or fps below 1, no callback), an unknown kind, or a back end that refused.
GAMELINK_API VideoDecoderHandle* video_decoder_open(const char* kind, int flags, int width, int height,
                                                    int fps, void* extra, VideoFrameCallback cb, void* user);
// The back end's result; -1 for a null handle.
GAMELINK_API int video_decoder_decode(VideoDecoderHandle* handle, const unsigned char* data, int len);
// Null is ignored.
GAMELINK_API void video_decoder_close(VideoDecoderHandle* handle);
// Type 1 H.264, 2 HEVC: non-zero when hardware decodes it. Any other type
// gives 0 without loading anything.
GAMELINK_API int video_decoder_hw_support(int type);

}  // extern "C"

namespace cg::client::video {

// The table in lookup order, and its length.
const VideoDecoderBackend* videoDecoderBackends(int* count);

// Limits every back end checks before anything else.
bool videoDecoderLimitsOk(int width, int height, int fps, VideoFrameCallback cb);

}  // namespace cg::client::video
