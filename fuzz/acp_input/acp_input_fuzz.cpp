// Feeds peer bytes to the stream core's ac_input. The input is a sequence of
// reads: one byte says the channel (low two bits: channels 1 to 3, and 4 which
// is not registered) and the read length (high six bits; 63 means a 16-bit
// big-endian length follows), then the read's bytes. After each read the
// groups and handshake replies are fetched and released, an acknowledgement
// is sent, and a small upstream group goes out, as the stream session does.
// A negative result ends the run, as it ends the session.

#include "brisel-sdk/session/acp/ac_deliver.h"
#include "brisel-sdk/session/acp/ac_protocol.h"
#include "brisel-sdk/session/acp/ac_recv.h"
#include "brisel-sdk/session/acp/ac_send.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int64_t g_clock = 0;

int output(void*, uint16_t, const uint8_t*, uint32_t len) { return static_cast<int>(len); }
int64_t clockMs(void*) { return g_clock += 7; }
int sendAck(void* user, const ac_ack_info* info) {
    return ac_send_ack_frame(static_cast<acpcb*>(user), info->session_id, info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    acpcb acp;
    std::memset(&acp, 0, sizeof(acp));
    ac_init(&acp);
    acp.user = &acp;
    ac_set_output_cb(&acp, &output);
    ac_set_clock_cb(&acp, &clockMs);
    ac_set_ack_cb(&acp, &sendAck);
    for (uint16_t ch = 1; ch <= 3; ++ch) ac_add_session(&acp, ch);

    size_t pos = 0;
    while (pos < size) {
        const uint8_t head = data[pos++];
        const uint16_t ch = static_cast<uint16_t>((head & 3) + 1);
        size_t len = head >> 2;
        if (len == 63 && size - pos >= 2) {
            len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
        }
        if (len > size - pos) len = size - pos;
        const int r = ac_input(&acp, ch, data + pos, static_cast<uint32_t>(len));
        pos += len;
        if (r < 0) break;
        uint8_t* out = nullptr;
        while (ac_app_recv(&acp, &out) > 0) std::free(out);
        for (uint16_t c = 1; c <= 3; ++c)
            while (ac_handshake_recv(&acp, c, &out) > 0) std::free(out);
        ac_ack(&acp);
        const uint8_t piece[3] = {1, 2, 3};
        ac_send_upstream_data(&acp, &ch, 1, piece, sizeof(piece));
    }
    destroy_acp(&acp);
    return 0;
}
