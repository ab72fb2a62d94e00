#pragma once

// Send side of the stream core: handshake, keep-alive, stream data, upstream
// groups (stored until acknowledged and resent on further channels on
// request), frame process information and acknowledgement frames. Every write
// goes synchronously through the block's output callback, which returns the
// bytes written or a negative code; a negative code is returned unchanged.
// Channel lists are arrays of channel ids.

#include "brisel-sdk/session/acp/ac_protocol.h"

#include <cstdint>

// The payload length once the whole frame was written; AC_ERR_HANDSHAKE_WRITE on a short write.
int ac_send_handshake(acpcb* acp, uint16_t session_id, const uint8_t* payload, uint32_t payload_len);
// 8, or AC_ERR_SHORT_WRITE.
int ac_send_keepalive(acpcb* acp, uint16_t session_id);
// A 0x84 header and then the data as a second write; the length, or AC_ERR_SHORT_WRITE.
// AC_ERR_PARAM for pieces beyond the 24-bit length.
int ac_send_stream_data(acpcb* acp, uint16_t session_id, const uint8_t* data, uint32_t len);
// Multi-channel upstream off: stream data on the first channel. On: one tiny
// (<= 16383 bytes) or large frame with the next upstream gid, written to every
// channel of the list in order and then stored. A failed write stores nothing
// and leaves the gid for the next call. AC_ERR_SEND_QUEUE_FULL, before anything
// is written, when the store would pass kAcMaxSendQueueFrames or kAcMaxSendQueueBytes.
int ac_send_upstream_data(acpcb* acp, const uint16_t* channels, uint16_t count, const uint8_t* data,
                          uint32_t len);
// Writes a 0x06 frame to every channel only for frame type 101 with frame
// process information on; returns the length in every successful case.
int ac_send_frame_process_info(acpcb* acp, const uint16_t* channels, uint16_t count, const uint8_t* data,
                               uint32_t len, int frame_type);
// Writes every stored frame to each channel of the list that it has not been
// written to, marked as resent. The number of writes; 0 with multi-channel upstream off.
int ac_resend_stored(acpcb* acp, const uint16_t* channels, uint16_t count);
// A 0x05 frame when the record has blocks, else 0x04. The frame length, or AC_ERR_SHORT_WRITE.
int ac_send_ack_frame(acpcb* acp, uint16_t session_id, const ac_ack_info* info);
