// Peer bytes through both segment readers.
#include <cstddef>
#include <cstdint>

#include "brisel-sdk/connection/bsx/bsx_segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brisel::bsx;
    FecHeaderView view;
    if (readFecHeader(data, size, &view) == kSegmentOk && view.payloadOffset + view.payloadLength != size)
        __builtin_trap();
    if (checkSegment(data, size, kMagic) != kSegmentOk) return 0;
    ReceivedOptions opts;
    walkOptions(data, data[3], &opts);
    if (opts.sackLength != 0) {
        if (opts.sackOffset + opts.sackLength > data[3]) __builtin_trap();
        const size_t n = sackBlockCount(opts.sackLength);
        for (size_t i = 0; i < n; ++i) (void)readSackBlock(data + opts.sackOffset, i);
    }
    if (opts.fecKind != 0) {
        if (opts.fecOffset + kFecOptionLength > data[3]) __builtin_trap();
        (void)readFecContents(data + opts.fecOffset + 2);
    }
    return 0;
}
