#pragma once

// Receive side of the stream core. `ac_input` takes the bytes that arrived on
// one channel, cuts them into frames whatever the read boundaries, answers
// keep-alive pings (synchronously, through the output callback), measures
// keep-alive round trips, applies received acknowledgements to the send side,
// reads the handshake response and reassembles downstream groups. Segment bytes
// are copied once, from the input straight to their place in the group buffer;
// only incomplete frame headers are kept between calls (the channel's input
// cache).
//
// Peer bytes are checked before use: a section, tiny or large frame for a known
// group must agree with the group's geometry (else its bytes are skipped and
// counted in bad_segments); group lengths above kAcMaxGroupLength and handshake
// lengths above what the handshake may carry give AC_ERR_FRAME_LENGTH.

#include "brisel-sdk/session/acp/ac_protocol.h"

#include <cstdint>

// The number of bytes consumed (the whole length when all went well), or the
// first error: AC_ERR_PARAM, AC_ERR_QUEUE_TOO_LONG (a frame would begin one
// more group that cannot be fetched yet while kAcMaxQueuedGroups groups or
// kAcMaxQueuedBytes bytes wait already; the group that fills the gap they wait
// behind, sections of groups begun already and every other frame are always
// taken), AC_ERR_NO_SESSION, AC_ERR_FRAME_TYPE, AC_ERR_FRAME_LENGTH,
// AC_ERR_PONG_BUILD, AC_ERR_PONG_WRITE, AC_ERR_NO_MEMORY or an output error.
// What earlier frames of the same call changed stays changed.
int ac_input(acpcb* acp, uint16_t session_id, const uint8_t* data, uint32_t len);
