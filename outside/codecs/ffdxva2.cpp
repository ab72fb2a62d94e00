// Our stand-in for the hardware codec library libffdxva2.so. This machine
// has no DXVA2 device: the object answers the support queries (methods 67
// and 68) with 0, so every hardware open fails and callers fall back to
// software decoding.

#include "outside/codecs/vcodec.h"

#include <cstring>
#include <new>

#define FFDXVA2_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class NoHardwareCodec : public VCodec {
public:
    int Init(VCodecInitParam, void*) override { return -1; }
    int Uninit() override { return 0; }
    const char* GetVersion() override { return "ffdxva2 (no hardware)"; }
    int SetCodecCallBack(void*, VCodecPictureCallback, void*) override { return 0; }
    int Reserved5() override { return 0; }
    int DoCodec(const unsigned char*, int, int, void*) override { return -1; }
    int CallMethod(int method, void* param, void* extra) override {
        switch (method) {
            case kVCodecMethodH264Supported:
            case kVCodecMethodHevcSupported:
                if (param != nullptr) *static_cast<uint8_t*>(param) = 0;
                return 0;
            case kVCodecMethodAdapterDescription:
                // An empty adapter description: the buffer stays zero.
                return 0;
            default:
                return 0;
        }
    }
};

}  // namespace

FFDXVA2_EXPORT int GetVideoDecode(VCodec** out) {
    if (out == nullptr) return -1;
    *out = new (std::nothrow) NoHardwareCodec();
    return *out == nullptr ? -1 : 0;
}

FFDXVA2_EXPORT void ReleaseVideoDecode(VCodec* codec) { delete codec; }
