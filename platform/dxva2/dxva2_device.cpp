/*
 * Hands out device objects through a replaceable factory, with a fallback that has no adapters and
 * whose operations do not succeed. openDevice consults the factory on each call, so replacing it
 * affects later opens and not devices already handed out.
 */
#include "platform/dxva2/dxva2_device.h"

#include <utility>

namespace platform::dxva2 {

namespace {

class NoHardwareDevice : public IDevice {
public:
    int adapterCount() override { return 0; }
    int32_t adapterIdentifier(int, AdapterIdentifier*) override { return kFail; }
    int32_t createDevice(void*, int, int, bool) override { return kFail; }
    bool hasH264Nv12Mode() override { return false; }
    int32_t decoderConfigurations(int, int, std::vector<DecoderConfig>*) override { return kFail; }
    int32_t createSurfaces(int, int, int) override { return kFail; }
    void releaseSurfaces() override {}
    int32_t createDecoder(const DecoderConfig&, int, std::unique_ptr<IVideoDecoder>*) override {
        return kFail;
    }
    int32_t testDevice() override { return kFail; }
    int32_t lockDevice() override { return kFail; }
    int32_t unlockDevice() override { return kFail; }
    int32_t present(int, int, int) override { return kFail; }
    // Reports a lost device while reset fails, so a caller that retries never sees this one
    // recover.
    int32_t testCooperativeLevel() override { return kDeviceLost; }
    int32_t reset() override { return kFail; }
};

// Built on first use, so a factory can be set even during static initialisation.
DeviceFactory& factory() {
    static DeviceFactory f;
    return f;
}

}  // namespace

std::unique_ptr<IDevice> makeDefaultDevice() { return std::make_unique<NoHardwareDevice>(); }

void setDeviceFactory(DeviceFactory f) { factory() = std::move(f); }

std::unique_ptr<IDevice> openDevice() {
    // Setting an empty factory brings the fallback back.
    if (factory()) return factory()();
    return makeDefaultDevice();
}

}  // namespace platform::dxva2
