#pragma once

// Delivery and acknowledgement of the stream core: which reassembled group is
// handed to the application next (in order when possible; skipping incomplete
// groups when a complete key frame makes that safe), the deliver intervals of
// video groups, the receive acknowledgement state (a cumulative point and up
// to three selective blocks), the handshake payload, and statistics.

#include "brisel-sdk/session/acp/ac_protocol.h"

#include <cstdint>

// The next group that can be delivered: its length with its buffer in *out
// (the caller's, released with the release matching the allocate callback),
// or 0 when nothing can be delivered now. Call again after each input until 0.
int64_t ac_app_recv(acpcb* acp, uint8_t** out);
// The channel's oldest handshake payload once complete: its length with the
// buffer in *out; 0 when none is complete; AC_ERR_NO_SESSION for an unknown channel.
int64_t ac_handshake_recv(acpcb* acp, uint16_t session_id, uint8_t** out);
// Passes the acknowledgement record to the send-acknowledgement callback when
// the receive state changed and the peer takes acknowledgements. 0, or
// AC_ERR_ACK_SEND (the state stays pending for the next call).
int ac_ack(acpcb* acp);
// Copies the first min(*len, 200) bytes of ac_global_info; kind must be 0.
int ac_get_global_info(acpcb* acp, int kind, void* out, const uint32_t* len);
// Copies the first min(*len, 6) bytes of ac_session_info; kind must be 1.
int ac_get_session_info(acpcb* acp, uint16_t session_id, int kind, void* out, const uint32_t* len);
