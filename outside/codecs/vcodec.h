#pragma once

// The decoder object that the codec libraries (libQxVpxDec.so,
// libQxHevcDec.so, libffdxva2.so) hand out through their create /
// GetVideoDecode entry points. Slot order is the libraries' ABI: both sides
// must keep it.
//
// Threads: an object is driven by one thread at a time; the picture,
// render-done and log callbacks may come on a library thread.

#include <cstdint>

// The 64-byte parameter record of Init: codec type, width, height, then zero.
struct VCodecInitParam {
    int32_t codecType;  // kVCodecType*
    int32_t width;      // pixels; 0 for the hardware types
    int32_t height;
    int32_t reserved[13];
};
static_assert(sizeof(VCodecInitParam) == 64, "Init takes exactly 64 bytes");

constexpr int32_t kVCodecTypeH264Hardware = 3;
constexpr int32_t kVCodecTypeH264Software = 4;
constexpr int32_t kVCodecTypeHevc = 6;  // software and hardware alike

// CallMethod numbers.
constexpr int kVCodecMethodSoftwareStart = 26;       // param: int32_t* (0)
constexpr int kVCodecMethodSetRenderHwnd = 66;       // param: the window
constexpr int kVCodecMethodH264Supported = 67;       // param: uint8_t*, set non-zero when supported
constexpr int kVCodecMethodHevcSupported = 68;       // param: uint8_t*
constexpr int kVCodecMethodVsync = 70;               // param: uint8_t* holding 0 or 1
constexpr int kVCodecMethodSetRenderDoneCB = 71;     // param: VCodecRenderDoneCallback, extra: context
constexpr int kVCodecMethodSetLogCB = 72;            // param: VCodecLogCallback
constexpr int kVCodecMethodAdapterDescription = 75;  // param: 2048-byte buffer, extra: int32_t* (2046)
// Our own: asks a software library to hand each picture as a VCodecPlanes
// record (the decoder's planes where they lie) in place of packed bytes.
// param: uint8_t*, set non-zero when the library agrees; a library that
// leaves it 0 goes on with packed pictures.
constexpr int kVCodecMethodPlanePictures = 90;

// One decoded picture of exactly the opened size in I420 without row
// padding, or null when the library presented it itself. The result has no
// meaning.
// After kVCodecMethodPlanePictures was agreed to, `picture` points to a
// VCodecPlanes record instead.
typedef int (*VCodecPictureCallback)(void* context, const unsigned char* picture);

// One decoded picture of the opened size as the decoder holds it: I420
// planes Y, U, V, each row `strides` bytes apart (at least the plane's
// width), the planes anywhere in memory. Valid only during the callback.
struct VCodecPlanes {
    const unsigned char* planes[3];
    int32_t strides[3];  // bytes per row
    int32_t width;       // pixels of the luma plane; the opened width
    int32_t height;      // rows shown; the opened height
};
typedef void (*VCodecRenderDoneCallback)(void* context, int ignored, int status);
typedef void (*VCodecLogCallback)(void* context, int ignored, const char* text);

class VCodec {
public:
    VCodec() = default;
    VCodec(const VCodec&) = default;
    VCodec& operator=(const VCodec&) = default;
    virtual ~VCodec() = default;
    // Negative on failure.
    virtual int Init(VCodecInitParam param, void* extra) = 0;
    virtual int Uninit() = 0;
    // A text owned by the object, or null.
    virtual const char* GetVersion() = 0;
    virtual int SetCodecCallBack(void* context, VCodecPictureCallback callback, void* reserved) = 0;
    // Not called by the client.
    virtual int Reserved5() = 0;
    // One access unit; pictures come through the picture callback, usually
    // during the call. Negative on failure.
    virtual int DoCodec(const unsigned char* data, int len, int frameIndex, void* reserved) = 0;
    virtual int CallMethod(int method, void* param, void* extra) = 0;
};

// Entry points, looked up by these names with dlsym.
extern "C" {
typedef int (*VCodecCreateFn)(VCodec** out);                // "create"; *out null on failure
typedef void (*VCodecReleaseFn)(VCodec* codec);             // "release"
typedef int (*VCodecGetVideoDecodeFn)(VCodec** out);        // "GetVideoDecode"
typedef void (*VCodecReleaseVideoDecodeFn)(VCodec* codec);  // "ReleaseVideoDecode"
}
