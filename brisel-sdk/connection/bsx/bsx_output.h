#pragma once

#include <cstddef>
#include <cstdint>

#include "brisel-sdk/connection/bsx/bsx.h"

// The sending half of the BSX engine: queueing application bytes, windowed
// transmission, retiring acknowledged data, SACK tagging, loss marking by
// transmission order, the Open / Recovery / Loss states and the three kinds of
// retransmission. Called only from the engine's entry points (same thread).
namespace brisel {
namespace bsx {

// Queues up to `length` bytes as segments of the segment size; returns the
// bytes queued (0 when no send memory). State checks are the caller's.
int queueSend(bsx_pcb* pcb, const uint8_t* data, int length);
// Transmits new segments while the congestion and peer windows allow.
void flushNew(bsx_pcb* pcb);
// Sends the first never-sent segment even though the peer's window does not
// cover it: the probe of a window that a stalled reader closed.
bool sendWindowProbe(bsx_pcb* pcb);
// True when the peer's window does not cover `seg`.
bool windowBlocks(const bsx_pcb* pcb, const bsx_seg* seg);
// Window field for an outgoing ACK or data header; remembers what it announced.
uint16_t advertiseWindow(bsx_pcb* pcb);
// Bytes of the options that lead every ACK-flagged header: the SACK blocks
// while segments wait out of order, and the timestamps once agreed.
size_t ackOptionsLength(const bsx_pcb* pcb);
// Writes at `out` an ACK-flagged header of `headerLength` bytes (the whole
// header with its options) for sequence `seq`, then those leading options
// (timestamp `now`, in ms); returns the offset after them, where the caller writes
// its own options.
size_t writeAckHeader(bsx_pcb* pcb, uint8_t* out, size_t headerLength, uint32_t seq, uint32_t now);

// Send-side acknowledgement: peer window and cumulative acknowledgement taken
// from a segment, acknowledged segments freed (with an RTT sample on the fast
// path).
void acknowledge(bsx_pcb* pcb, uint16_t window, uint32_t ack, bool sampleRtt);
// SACK option of a received segment (its recorded offset): tags segments,
// updates the highest acknowledged serial and marks losses. 1 when a block
// was used, else 0.
int processSack(bsx_pcb* pcb, bsx_seg* received);
// Recovery-state step after a slow-path segment that carried a SACK option.
void recoveryStep(bsx_pcb* pcb);
void returnToOpen(bsx_pcb* pcb);
void enterLoss(bsx_pcb* pcb);
void retransmit(bsx_pcb* pcb, bsx_seg* seg);
void retransmitLost(bsx_pcb* pcb);
void earlyRetransmit(bsx_pcb* pcb);
// Segments in flight: packets out + retransmitted out - lost out - sacked out.
int32_t packetsInFlight(const bsx_pcb* pcb);
// Frees every segment of one list.
void freeList(bsx_pcb* pcb, bsx_link* head);

}  // namespace bsx
}  // namespace brisel
