#pragma once

// A Direct3D 9 / DXVA2 shaped video decoding device: the adapter list, the
// device bound to a window, the H.264 decoder service (NV12 render targets,
// decoder configurations), the decoder's surfaces, the per-frame buffers
// (begin, get/release buffer, execute, end), presentation of a surface into
// the window, and device loss and reset.
//
// Results are HRESULT-style: 0 success, negative values the failures below.
// Threads: a device and its decoder are driven by one thread; lock/unlock
// bracket each frame's work as the device manager requires.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::dxva2 {

constexpr int32_t kOk = 0;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kPending = static_cast<int32_t>(0x8000000A);         // E_PENDING: surface busy
constexpr int32_t kDeviceLost = static_cast<int32_t>(0x88760868);      // D3DERR_DEVICELOST
constexpr int32_t kDeviceNotReset = static_cast<int32_t>(0x88760869);  // D3DERR_DEVICENOTRESET

// Buffer types a decoder submits.
enum BufferType : int {
    kPictureParametersBuffer = 0,
    kInverseQuantizationMatrixBuffer = 4,
    kSliceControlBuffer = 5,
    kBitstreamBuffer = 6,
};

struct AdapterIdentifier {
    std::string description;
    std::string deviceName;
    std::string driver;
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint64_t driverVersion = 0;  // four 16-bit parts, most significant first
};

// One decoder configuration of the H.264 mode: ConfigBitstreamRaw 1 (long
// slice records) or 2 (short slice records); noEncrypt when the bitstream
// encryption is DXVA2_NoEncrypt.
struct DecoderConfig {
    int configBitstreamRaw = 0;
    bool noEncrypt = true;
};

// What one execute call describes: a buffer's type, the bytes written and
// the macroblocks it covers.
struct BufferDescription {
    int type = 0;
    uint32_t dataSize = 0;
    uint32_t numMBsInBuffer = 0;
};

class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;
    // kPending while the surface is still in use.
    virtual int32_t beginFrame(int surface) = 0;
    // The accelerator's buffer of that type and its size in bytes; valid until
    // releaseBuffer.
    virtual int32_t getBuffer(int type, void** data, uint32_t* size) = 0;
    virtual int32_t releaseBuffer(int type) = 0;
    virtual int32_t execute(const BufferDescription* buffers, int count) = 0;
    virtual int32_t endFrame() = 0;
};

class IDevice {
public:
    virtual ~IDevice() = default;
    virtual int adapterCount() = 0;
    virtual int32_t adapterIdentifier(int index, AdapterIdentifier* out) = 0;
    // Creates the device presenting into `window` (null: the desktop) with a
    // back buffer of width x height, and binds it to the device manager.
    virtual int32_t createDevice(void* window, int width, int height, bool vsync) = 0;
    // True when the service offers the H.264 mode with NV12 render targets.
    virtual bool hasH264Nv12Mode() = 0;
    virtual int32_t decoderConfigurations(int width, int height, std::vector<DecoderConfig>* out) = 0;
    // `count` NV12 render-target surfaces of width x height (multiples of 16).
    virtual int32_t createSurfaces(int count, int width, int height) = 0;
    virtual void releaseSurfaces() = 0;
    virtual int32_t createDecoder(const DecoderConfig& config, int surfaceCount,
                                  std::unique_ptr<IVideoDecoder>* out) = 0;
    virtual int32_t testDevice() = 0;
    virtual int32_t lockDevice() = 0;
    virtual int32_t unlockDevice() = 0;
    // Clears the back buffer, stretches the surface's width x height into it
    // and presents it into the window.
    virtual int32_t present(int surface, int width, int height) = 0;
    virtual int32_t testCooperativeLevel() = 0;
    // Resets the device with the parameters it was created with; surfaces and
    // decoders must have been released.
    virtual int32_t reset() = 0;
};

// The machine's device: on this platform there is no DXVA2 hardware, so the
// default device lists no adapter and every creation fails.
std::unique_ptr<IDevice> makeDefaultDevice();

// The device factory decoders use; tests put a recording device in its place.
// Set before decoders open (not locked); an empty function restores the
// default.
using DeviceFactory = std::function<std::unique_ptr<IDevice>()>;
void setDeviceFactory(DeviceFactory factory);
std::unique_ptr<IDevice> openDevice();

}  // namespace platform::dxva2
