#pragma once

// A DXVA2 device for tests: it offers the H.264 mode with the configurations
// it is given, keeps accelerator buffers of fixed sizes, and records every
// frame a decoder submits (the surface, each buffer's bytes as released, the
// execute descriptions) and every present. Failures can be scripted.
//
// Threads: one thread drives it, as a real device; the test reads `frames`
// and `presents` after the decoder calls return.

#include "platform/dxva2/dxva2_device.h"

#include <map>
#include <memory>
#include <vector>

namespace platform::dxva2 {

struct RecordedFrame {
    int surface = -1;
    std::map<int, std::vector<uint8_t>> buffers;  // type -> bytes written (as described)
    std::vector<BufferDescription> descriptions;
    bool ended = false;
};

struct RecordingState {
    // Configuration offered by the service.
    std::vector<DecoderConfig> configs{{2, true}};
    uint32_t bitstreamBufferSize = 4 << 20;
    uint32_t sliceBufferSize = 175 * 864;
    void* createdWindow = nullptr;
    int surfaceWidth = 0, surfaceHeight = 0, surfaceCount = 0;
    int decodersCreated = 0;

    // Scripted results: the next present fails with presentResult once, after
    // which testCooperativeLevel answers cooperativeLevel; reset answers
    // resetResult.
    int32_t presentResult = kOk;
    int32_t cooperativeLevel = kOk;
    int32_t resetResult = kOk;
    int resets = 0;

    std::vector<RecordedFrame> frames;
    std::vector<int> presents;  // surface of each successful present
};

// The device shares `state` with the test, which keeps it alive.
std::unique_ptr<IDevice> makeRecordingDevice(std::shared_ptr<RecordingState> state);

}  // namespace platform::dxva2
