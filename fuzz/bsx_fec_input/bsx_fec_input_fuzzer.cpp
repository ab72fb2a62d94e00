// Feeds a sequence of datagrams to one FEC handler. Input layout: records of
// a 2-byte big-endian length followed by that many datagram bytes (a short
// last record takes what is left), so groups can build up across datagrams.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "brisel-sdk/fec/fec_handler.h"
#include "brisel-sdk/log/log.h"

namespace {

// Engine stand-in: reads every byte it is given so an overread is reported.
volatile uint8_t g_sink;
int touchAll(bsx_pcb*, const uint8_t* data, int length) {
    uint8_t acc = 0;
    for (int i = 0; i < length; ++i) acc ^= data[i];
    g_sink = acc;
    return length;
}

int g_engineStorage;

// Every line is formatted (all levels) but goes nowhere.
int discard(int, const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet =
        (brisel::setLogLevel(brisel::kLogVerbose), brisel::setLogCallback(discard), true);
    (void)quiet;
    brisel::FecHandler handler(reinterpret_cast<bsx_pcb*>(&g_engineStorage));
    handler.setEngineInput(touchAll);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        // A copy of exactly the datagram's size, so reads past it are caught.
        std::vector<uint8_t> datagram(data + at, data + at + len);
        bsx_fec_input(&handler, handler.engine(), datagram.empty() ? nullptr : datagram.data(),
                      static_cast<int>(datagram.size()));
        at += len;
    }
    return 0;
}
