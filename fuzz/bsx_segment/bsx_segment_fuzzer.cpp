// Peer bytes through both segment readers, then into an engine in each state
// that reads them (opening and ESTABLISHED).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"

namespace {

using namespace brisel::bsx;

// Shared by every engine and not reset between inputs, so each run starts at the time the previous
// one left.
uint32_t g_now = 1000;

int discard(void*, const uint8_t*, int length) { return length; }
uint32_t clock(void*) { return g_now; }

void readers(const uint8_t* data, size_t size) {
    FecHeaderView view;
    // An accepted FEC header must account for the whole datagram: its payload ends exactly at the
    // last input byte.
    if (readFecHeader(data, size, &view) == kSegmentOk && view.payloadOffset + view.payloadLength != size)
        __builtin_trap();
    // The option walk below trusts data[3] as the header length, so it runs only on a segment that
    // passed this check.
    if (checkSegment(data, size, kMagic) != kSegmentOk) return;
    ReceivedOptions opts;
    walkOptions(data, data[3], &opts);
    if (opts.sackLength != 0) {
        if (opts.sackOffset + opts.sackLength > data[3]) __builtin_trap();
        const size_t n = sackBlockCount(opts.sackLength);
        for (size_t i = 0; i < n; ++i) (void)readSackBlock(data + opts.sackOffset, i);
    }
    if (opts.fecKind != 0) {
        // The offset points at the start of the option, so the whole option must fit in the
        // header; its contents begin two bytes in.
        if (opts.fecOffset + kFecOptionLength > data[3]) __builtin_trap();
        (void)readFecContents(data + opts.fecOffset + 2);
    }
}

// An engine that sent its SYN and, when `established`, got a SYN-ACK and has
// data in flight.
void engine(const uint8_t* data, size_t size, bool established) {
    bsx_pcb pcb;
    std::memset(static_cast<void*>(&pcb), 0, sizeof(pcb));
    int owner = 0;
    pcb.owner = &owner;
    pcb.clock = clock;
    pcb.output = discard;
    create_bsx(&pcb, kMagic, g_now);
    const int on = 1;
    bsx_setopt(&pcb, 0, BSX_OPT_FAST_RETRANSMIT, &on, sizeof(on));
    bsx_connect(&pcb);
    if (established) {
        uint8_t synAck[64];
        size_t at = kHeaderSize;
        at += writeMssOption(synAck + at, 1404);
        at += writeSackPermittedOption(synAck + at);
        at += writeWindowScaleOption(synAck + at, 6);
        at += writeTimestampsOption(synAck + at, 1, 0);
        SegmentHeader h;
        h.flags = kFlagSyn | kFlagAck;
        // Known only once the options are written, which is why the header is filled in last.
        h.headerLength = static_cast<uint8_t>(at);
        h.seq = 0;
        h.ack = 1;
        h.window = 0xFFFF;
        writeHeader(synAck, h);
        bsx_input(&pcb, synAck, static_cast<int>(at));
        // More than five times the 1404-byte MSS offered above, so the data cannot fit in one
        // segment.
        static uint8_t payload[8000];
        bsx_app_send(&pcb, payload, sizeof(payload));
    }
    // The input split at a fixed marker into several datagrams, so sequences
    // of segments are explored too.
    size_t start = 0;
    // Running to i == size feeds the last piece too. For "abBSX!cd" the engine gets "ab" at i = 2,
    // then "cd" at i = 8; an empty input gives one zero-length datagram.
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || (i + 3 < size && std::memcmp(data + i, "BSX!", 4) == 0)) {
            bsx_input(&pcb, data + start, static_cast<int>(i - start));
            g_now += 7;
            bsx_update(&pcb, g_now);
            uint8_t buf[1500];
            while (bsx_app_recv(&pcb, buf, sizeof(buf)) > 0) {
            }
            start = i + 4;
            // With the loop's own ++i this steps over the four marker bytes.
            i += 3;
        }
    }
    bsx_release(&pcb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readers(data, size);
    engine(data, size, false);
    engine(data, size, true);
    return 0;
}
