// Feeds a sequence of datagrams through one FEC handler into a real BSX
// engine that has completed its opening exchange. Input layout: records of a
// 2-byte big-endian length followed by that many datagram bytes (a short last
// record takes what is left), so groups build up across datagrams and rebuilt
// segments made from hostile symbols reach the engine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brisel-sdk/connection/bsx/bsx.h"
#include "brisel-sdk/connection/bsx/bsx_segment.h"
#include "brisel-sdk/connection/fec_input/fec_handler.h"
#include "brisel-sdk/log/log.h"

namespace {

namespace bsx = brisel::bsx;

uint32_t g_now = 0;
uint32_t fuzzClock(void*) { return g_now; }
int discardOutput(void*, const uint8_t*, int length) { return length; }
// Every line is formatted (all levels) but goes nowhere.
int discardLine(int, const char*) { return 0; }

// Opens the engine: our SYN out, the peer's SYN-ACK (initial sequence 5000) in.
bool establish(bsx_pcb* pcb) {
    pcb->owner = pcb;
    bsx_set_clock(pcb, fuzzClock);
    if (create_bsx(pcb, bsx::kMagic, g_now) == nullptr) return false;
    bsx_set_output(pcb, discardOutput);
    bsx_connect(pcb);
    uint8_t synAck[32] = {};
    bsx::SegmentHeader h;
    h.flags = bsx::kFlagSyn | bsx::kFlagAck;
    h.seq = 5000;
    h.ack = pcb->initialSendSeq + 1;
    h.window = 0xFFFF;
    size_t at = bsx::kHeaderSize;
    at += bsx::writeMssOption(synAck + at, 1404);
    at += bsx::writeSackPermittedOption(synAck + at);
    at += bsx::writeWindowScaleOption(synAck + at, 6);
    h.headerLength = static_cast<uint8_t>(at);
    bsx::writeHeader(synAck, h);
    bsx_input(pcb, synAck, static_cast<int>(at));
    return pcb->state == BSX_ESTABLISHED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet =
        (brisel::setLogLevel(brisel::kLogVerbose), brisel::setLogCallback(discardLine), true);
    (void)quiet;
    bsx_pcb pcb;
    std::memset(static_cast<void*>(&pcb), 0, sizeof(pcb));
    if (!establish(&pcb)) __builtin_trap();
    {
        brisel::FecHandler handler(&pcb);
        std::vector<uint8_t> out(1500);
        size_t at = 0;
        while (at + 2 <= size) {
            size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
            at += 2;
            if (len > size - at) len = size - at;
            // A copy of exactly the datagram's size, so reads past it are caught.
            std::vector<uint8_t> datagram(data + at, data + at + len);
            ++g_now;
            const int r = bsx_fec_input(&handler, &pcb, datagram.empty() ? nullptr : datagram.data(),
                                        static_cast<int>(datagram.size()));
            if (r >= 0 || r == brisel::kFecRepairConsumed) bsx_flush(&pcb);
            while (bsx_app_recv(&pcb, out.data(), static_cast<int>(out.size())) > 0) {
            }
            at += len;
        }
    }
    bsx_release(&pcb);
    return 0;
}
