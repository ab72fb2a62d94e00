#pragma once

#include <cstdint>
#include <cstdlib>

#include "brisel-sdk/connection/bsx/bsx.h"

// Small helpers shared by the engine's sources: modular sequence comparison,
// the intrusive segment lists, memory and clock through the owner's callbacks.
namespace brisel {
namespace bsx {

// a before b when the signed difference is negative (modulo 2^32).
inline bool seqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

inline void listInit(bsx_link* head) { head->prev = head->next = head; }
inline bool listEmpty(const bsx_link* head) { return head->next == head; }
inline bsx_seg* listFirst(bsx_link* head) {
    return listEmpty(head) ? nullptr : reinterpret_cast<bsx_seg*>(head->next);
}
inline bsx_seg* listLast(bsx_link* head) {
    return listEmpty(head) ? nullptr : reinterpret_cast<bsx_seg*>(head->prev);
}
inline bsx_seg* listNext(bsx_link* head, bsx_seg* seg) {
    return seg->link.next == head ? nullptr : reinterpret_cast<bsx_seg*>(seg->link.next);
}
inline bsx_seg* listPrev(bsx_link* head, bsx_seg* seg) {
    return seg->link.prev == head ? nullptr : reinterpret_cast<bsx_seg*>(seg->link.prev);
}
// Inserts `seg` after `at` (a list head inserts at the front).
inline void listInsertAfter(bsx_link* at, bsx_seg* seg) {
    seg->link.prev = at;
    seg->link.next = at->next;
    at->next->prev = &seg->link;
    at->next = &seg->link;
}
inline void listAppend(bsx_link* head, bsx_seg* seg) { listInsertAfter(head->prev, seg); }
inline void listUnlink(bsx_seg* seg) {
    seg->link.prev->next = seg->link.next;
    seg->link.next->prev = seg->link.prev;
    seg->link.prev = seg->link.next = nullptr;
}

inline uint32_t nowMs(bsx_pcb* pcb) { return pcb->clock ? pcb->clock(pcb->owner) : pcb->lastNow; }

inline void* memAlloc(bsx_pcb* pcb, size_t size) {
    return pcb->alloc ? pcb->alloc(pcb->owner, size) : std::malloc(size);
}
inline void memFree(bsx_pcb* pcb, void* p) {
    if (pcb->free)
        pcb->free(pcb->owner, p);
    else
        std::free(p);
}

// Base retransmission timeout and the parked value.
constexpr uint32_t kBaseRto = 200;
constexpr uint32_t kRtoParked = 0x7FFFFFFF;
// Accounting costs of a held received segment and of a queued data segment.
constexpr int32_t kRecvSegmentOverhead = 86;
constexpr int32_t kSendSegmentOverhead = 186;
constexpr uint32_t kInitialRecvSpace = 300000;
// Segment size this end announces in its SYN.
constexpr uint16_t kSynMss = 1404;
// Receive memory that segments held past a gap leave free for the segments at
// next expected (bytes, counted as their cost). A full window of full-size
// segments held past a gap costs about 330000 of the 512000, so the reserve
// binds only when the peer sends small segments.
constexpr int32_t kRecvMemoryGapReserve = 64000;
// Largest distance ahead of next expected at which a segment may start.
constexpr uint32_t kMaxRecvAhead = 300000;

inline uint32_t doubled(uint32_t rto) { return rto >= kRtoParked / 2 ? kRtoParked : rto * 2; }

}  // namespace bsx
}  // namespace brisel
