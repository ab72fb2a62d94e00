/*
 * Implements the device and decoder interfaces without hardware, writing what the caller does into
 * one RecordingState. The device and the decoders it creates hold that state by shared pointer, so
 * surface counts set on the device bound what a decoder accepts. A frame starts in beginFrame,
 * gets its bytes in execute from the scratch buffers handed out by getBuffer, and is marked
 * complete by endFrame. Results scripted in the state steer present, testCooperativeLevel and
 * reset.
 */
#include "platform/dxva2/recording_device.h"

#include <cstring>
#include <utility>

namespace platform::dxva2 {

namespace {

class RecordingDecoder : public IVideoDecoder {
public:
    explicit RecordingDecoder(std::shared_ptr<RecordingState> s) : m_s(std::move(s)) {}

    int32_t beginFrame(int surface) override {
        // Surfaces must exist first: with surfaceCount 0, before createSurfaces or after
        // releaseSurfaces, every index is refused.
        if (surface < 0 || surface >= m_s->surfaceCount) return kFail;
        RecordedFrame f;
        f.surface = surface;
        m_s->frames.push_back(std::move(f));
        return kOk;
    }
    int32_t getBuffer(int type, void** data, uint32_t* size) override {
        uint32_t n = 0;
        if (type == kPictureParametersBuffer)
            n = 1040;
        else if (type == kInverseQuantizationMatrixBuffer)
            n = 224;
        else if (type == kBitstreamBuffer)
            n = m_s->bitstreamBufferSize;
        else if (type == kSliceControlBuffer)
            n = m_s->sliceBufferSize;
        else
            return kFail;
        std::vector<uint8_t>& b = m_scratch[type];
        // Refilling the whole buffer on each call wipes the previous frame's bytes, so a field the
        // decoder forgets to write shows up as 0xCD in the recording. It also ends the use of a
        // pointer obtained earlier for the same type.
        b.assign(n, 0xCD);  // garbage, as accelerator memory is
        *data = b.data();
        *size = n;
        return kOk;
    }
    // Only checks that the type was obtained at some time. The scratch bytes must stay, because
    // execute copies them after the release.
    int32_t releaseBuffer(int type) override { return m_scratch.count(type) ? kOk : kFail; }
    int32_t execute(const BufferDescription* buffers, int count) override {
        if (m_s->frames.empty()) return kFail;
        RecordedFrame& f = m_s->frames.back();
        for (int i = 0; i < count; ++i) {
            const BufferDescription& d = buffers[i];
            // Recorded before the check, so a refused description is still visible to the test,
            // without a matching entry in buffers.
            f.descriptions.push_back(d);
            auto it = m_scratch.find(d.type);
            if (it == m_scratch.end() || d.dataSize > it->second.size()) return kFail;
            // Keeps only the described bytes: dataSize 20 in a buffer of 1040 records the first
            // 20. A second description of the same type replaces the bytes of the first.
            f.buffers[d.type].assign(it->second.begin(), it->second.begin() + d.dataSize);
        }
        return kOk;
    }
    int32_t endFrame() override {
        if (m_s->frames.empty()) return kFail;
        m_s->frames.back().ended = true;
        return kOk;
    }

private:
    std::shared_ptr<RecordingState> m_s;
    std::map<int, std::vector<uint8_t>> m_scratch;
};

class RecordingDevice : public IDevice {
public:
    explicit RecordingDevice(std::shared_ptr<RecordingState> s) : m_s(std::move(s)) {}

    int adapterCount() override { return 1; }
    int32_t adapterIdentifier(int index, AdapterIdentifier* out) override {
        if (index != 0) return kFail;
        out->description = "recording adapter";
        out->deviceName = "\\\\.\\DISPLAY1";
        out->driver = "recording.dll";
        out->vendorId = 0x1234;
        out->deviceId = 0x5678;
        out->driverVersion = 0x0001000200030004ull;
        return kOk;
    }
    int32_t createDevice(void* window, int, int, bool) override {
        m_s->createdWindow = window;
        return kOk;
    }
    bool hasH264Nv12Mode() override { return true; }
    int32_t decoderConfigurations(int, int, std::vector<DecoderConfig>* out) override {
        *out = m_s->configs;
        return kOk;
    }
    int32_t createSurfaces(int count, int width, int height) override {
        m_s->surfaceCount = count;
        m_s->surfaceWidth = width;
        m_s->surfaceHeight = height;
        return kOk;
    }
    void releaseSurfaces() override { m_s->surfaceCount = 0; }
    int32_t createDecoder(const DecoderConfig&, int surfaceCount,
                          std::unique_ptr<IVideoDecoder>* out) override {
        // The decoder must be created for exactly the surfaces that exist now, so createSurfaces
        // has to come first.
        if (surfaceCount != m_s->surfaceCount) return kFail;
        ++m_s->decodersCreated;
        *out = std::make_unique<RecordingDecoder>(m_s);
        return kOk;
    }
    int32_t testDevice() override { return kOk; }
    int32_t lockDevice() override { return kOk; }
    int32_t unlockDevice() override { return kOk; }
    int32_t present(int surface, int, int) override {
        // A scripted failure is used up by one call and leaves no entry in presents. With
        // kDeviceLost set, the first present returns it and the next one is recorded.
        if (m_s->presentResult != kOk) {
            int32_t r = m_s->presentResult;
            m_s->presentResult = kOk;
            return r;
        }
        m_s->presents.push_back(surface);
        return kOk;
    }
    int32_t testCooperativeLevel() override { return m_s->cooperativeLevel; }
    int32_t reset() override {
        // Counts failed attempts too. Only a successful reset brings the cooperative level back to
        // kOk, so a test can hold the device in its lost state through resetResult.
        ++m_s->resets;
        if (m_s->resetResult == kOk) m_s->cooperativeLevel = kOk;
        return m_s->resetResult;
    }

private:
    std::shared_ptr<RecordingState> m_s;
};

}  // namespace

std::unique_ptr<IDevice> makeRecordingDevice(std::shared_ptr<RecordingState> state) {
    return std::make_unique<RecordingDevice>(std::move(state));
}

}  // namespace platform::dxva2
