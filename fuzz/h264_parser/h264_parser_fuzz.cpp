// Feeds stream bytes to the H.264 header parser and to the DXVA2 decoder on
// a recording device, as access units from the network or a file reach them.
// The first byte picks the slice record format (short or long) and how the
// rest is cut into access units: each cut at the next 00 00 00 01 found after
// 1 + (byte & 0x3F) * 64 bytes.

#include "gamelink/h264/h264_parser.h"
#include "gamelink/video/dxva2/dxva2_avc.h"
#include "platform/dxva2/recording_device.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void onFrame(int, void* [4], int[4], void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    // The parser alone, unit by unit.
    cg::client::video::h264::Parser parser;
    size_t pos = 0;
    for (;;) {
        size_t b = 0, e = 0;
        if (!cg::client::video::h264::findNalUnit(data + pos, size - pos, &b, &e)) break;
        parser.parseNal(data + pos + b, e - b);
        pos += e;
        if (pos >= size) break;
    }

    // The decoder, access unit by access unit.
    auto state = std::make_shared<platform::dxva2::RecordingState>();
    state->configs = {{(mode & 0x80) ? 1 : 2, true}};
    state->bitstreamBufferSize = 64 * 1024;
    platform::dxva2::setDeviceFactory([state] { return platform::dxva2::makeRecordingDevice(state); });
    int window = 0;
    void* decoder = cg::client::video::platformDxva2Open(0, 640, 480, 60, &window, onFrame, nullptr);
    if (decoder != nullptr) {
        const size_t step = 1 + (mode & 0x3F) * 64u;
        size_t at = 0;
        while (at < size) {
            size_t end = std::min(size, at + step);
            while (end + 4 <= size && std::memcmp(data + end, "\0\0\0\1", 4) != 0) ++end;
            if (end + 4 > size) end = size;
            cg::client::video::platformDxva2Decode(decoder, data + at, static_cast<int>(end - at));
            state->frames.clear();
            at = end;
        }
        cg::client::video::platformDxva2Close(decoder);
    }
    platform::dxva2::setDeviceFactory(nullptr);
    return 0;
}
