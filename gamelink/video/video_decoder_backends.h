#pragma once

// The back ends behind the front end's table (video_decoder.cpp). Each is a
// set of three plain functions over a private state; see
// VideoDecoderBackend for the contract.

#include "gamelink/video/video_decoder.h"

namespace cg::client::video {

// OpenH264 (Debian's libopenh264).
void* openh264Open(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb, void* user);
void openh264Close(void* state);
int openh264Decode(void* state, const unsigned char* data, int len);

// H.264 through libavcodec, under the Media Foundation kind's name.
void* avcodecAvcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                     void* user);
void avcodecAvcClose(void* state);
int avcodecAvcDecode(void* state, const unsigned char* data, int len);

// The software codec libraries (libQxVpxDec.so, libQxHevcDec.so).
void* qxAvcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb, void* user);
void* qxHevcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb, void* user);
void qxClose(void* state);
int qxDecode(void* state, const unsigned char* data, int len);

// The hardware codec library (libffdxva2.so).
void* dxva2AvcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb, void* user);
void* dxva2HevcOpen(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                    void* user);
void dxva2Close(void* state);
int dxva2Decode(void* state, const unsigned char* data, int len);
// The support query: 67 for H.264, 68 for HEVC.
int dxva2Supports(int method);

// The platform DXVA2 device kind ("dxva2-avc"), in dxva2/dxva2_avc.cpp.
void* platformDxva2Open(int flags, int width, int height, int fps, void* extra, VideoFrameCallback cb,
                        void* user);
void platformDxva2Close(void* state);
int platformDxva2Decode(void* state, const unsigned char* data, int len);

}  // namespace cg::client::video
