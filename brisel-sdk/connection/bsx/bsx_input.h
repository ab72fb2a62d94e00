#pragma once

#include <cstdint>

#include "brisel-sdk/connection/bsx/bsx.h"

// The receiving half of the BSX engine: ESTABLISHED input (header prediction
// and the slow path), ordering through the out-of-order queue, the SACK blocks
// to announce, acknowledgements, the advertised window and application reads.
// Called only from the engine's entry points (same thread).
namespace brisel {
namespace bsx {

// Copies a checked datagram into a new receive segment charged to receive
// memory (a datagram without payload is charged nothing, and a payload past
// next expected leaves kRecvMemoryGapReserve free); short of memory, it first
// collapses the held out-of-order segments. Null (nothing charged) when
// memory or allocation fails.
bsx_seg* copyReceived(bsx_pcb* pcb, const uint8_t* data, int length);
// Gives a receive segment's cost back and frees it.
void dropReceived(bsx_pcb* pcb, bsx_seg* seg);
// The engine's option walk over a received segment, applied in the current
// state; records SACK and FEC offsets on the segment.
void applyOptions(bsx_pcb* pcb, bsx_seg* seg);
// Input of one checked datagram in ESTABLISHED.
int establishedInput(bsx_pcb* pcb, const uint8_t* data, int length);
// Sends an ACK; with `withStats` it carries the receive-statistics option.
int sendAck(bsx_pcb* pcb, bool withStats);

}  // namespace bsx
}  // namespace brisel
