#pragma once

// Helpers shared by the sources of the stream core; not part of its interface.

#include "brisel-sdk/session/acp/ac_protocol.h"

#include "brisel-sdk/base/thread_checks.h"
#include "brisel-sdk/common/byte_order.h"

#include <cstdint>

// Big-endian field reads of peer frames (the caller has checked the length).
inline uint16_t ac_rd16(const uint8_t* p) {
    uint16_t v = 0;
    brisel::getUint16(p, &v);
    return v;
}
inline uint32_t ac_rd32(const uint8_t* p) {
    uint32_t v = 0;
    brisel::getUint32(p, &v);
    return v;
}
inline uint64_t ac_rd64(const uint8_t* p) {
    uint64_t v = 0;
    brisel::getUint64(p, &v);
    return v;
}

// At the top of every operation that drives a block: a block bound to a
// network thread (ac_set_driver_thread) is driven on that thread only. A null
// block passes (the operation refuses it with its own code).
#if BRISEL_DCHECK_IS_ON
#define AC_DCHECK_DRIVER(acp)                                              \
    (((acp) == nullptr || (acp)->driver_thread < 0) ? static_cast<void>(0) \
                                                    : BRISEL_DCHECK_RUN_ON((acp)->driver_thread))
#else
#define AC_DCHECK_DRIVER(acp) static_cast<void>(0)
#endif

// Log lines are formatted only when their level reaches the block's level.
void ac_log_line(const acpcb* acp, uint32_t level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define AC_LOG(acp, level, ...)                                                       \
    do {                                                                              \
        if ((acp) != nullptr && (acp)->log != nullptr && (level) >= (acp)->log_level) \
            ac_log_line((acp), (level), __VA_ARGS__);                                 \
    } while (0)
#define AC_TRACE(acp, ...) AC_LOG(acp, AC_LOG_TRACE, __VA_ARGS__)
#define AC_INFO(acp, ...) AC_LOG(acp, AC_LOG_INFO, __VA_ARGS__)
#define AC_ERROR(acp, ...) AC_LOG(acp, AC_LOG_ERROR, __VA_ARGS__)

void* ac_alloc(acpcb* acp, size_t size);
void ac_release(acpcb* acp, void* ptr);
int64_t ac_now_ms(acpcb* acp);

// Lists.
inline void ac_list_init(ac_list_head* h) { h->prev = h->next = h; }
inline bool ac_list_empty(const ac_list_head* h) { return h->next == h; }
inline void ac_list_insert_before(ac_list_head* pos, ac_list_head* n) {
    n->prev = pos->prev;
    n->next = pos;
    pos->prev->next = n;
    pos->prev = n;
}
inline void ac_list_append(ac_list_head* h, ac_list_head* n) { ac_list_insert_before(h, n); }
inline void ac_list_unlink(ac_list_head* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
}
template <typename T>
inline T* ac_entry(ac_list_head* h) {
    return reinterpret_cast<T*>(h);  // the link is every node's first member
}
template <typename T>
inline T* ac_first(ac_list_head* h) {
    return ac_list_empty(h) ? nullptr : ac_entry<T>(h->next);
}
template <typename T>
inline T* ac_last(ac_list_head* h) {
    return ac_list_empty(h) ? nullptr : ac_entry<T>(h->prev);
}

// Group ids compare by 16-bit serial arithmetic: a is before b when bit 15 of
// a - b is set.
inline bool ac_gid_before(uint16_t a, uint16_t b) { return (static_cast<uint16_t>(a - b) & 0x8000) != 0; }
inline bool ac_pos_before(uint16_t ga, uint8_t sa, uint16_t gb, uint8_t sb) {
    return ac_gid_before(ga, gb) || (ga == gb && sa < sb);
}

// Packed positions: gid bits 0-15, sid bits 16-23, section count bits 24-31
// (a count of 256 packs as 0; "last section" is tested modulo 256).
inline uint32_t ac_pack(uint16_t gid, uint8_t sid, uint16_t count) {
    return static_cast<uint32_t>(gid) | (static_cast<uint32_t>(sid) << 16) |
           (static_cast<uint32_t>(count & 0xFF) << 24);
}
inline uint16_t ac_packed_gid(uint32_t p) { return static_cast<uint16_t>(p & 0xFFFF); }
inline uint8_t ac_packed_sid(uint32_t p) { return static_cast<uint8_t>((p >> 16) & 0xFF); }
inline uint8_t ac_packed_count(uint32_t p) { return static_cast<uint8_t>(p >> 24); }
inline bool ac_packed_before(uint32_t a, uint32_t b) {
    return ac_pos_before(ac_packed_gid(a), ac_packed_sid(a), ac_packed_gid(b), ac_packed_sid(b));
}
// True when b directly follows a: (g, s+1), or (g+1, 0) when s is a's last section.
inline bool ac_packed_follows(uint32_t a, uint32_t b) {
    uint16_t ga = ac_packed_gid(a), gb = ac_packed_gid(b);
    uint8_t sa = ac_packed_sid(a), sb = ac_packed_sid(b);
    if (ga == gb) return static_cast<unsigned>(sa) + 1 == sb;
    return static_cast<uint16_t>(ga + 1) == gb && sb == 0 &&
           static_cast<uint8_t>(sa + 1) == ac_packed_count(a);
}

// Group nodes.
inline bool ac_node_has_sid(const ac_group_node* n, unsigned sid) {
    return (n->received[sid >> 3] >> (sid & 7)) & 1;
}
inline bool ac_node_complete(const ac_group_node* n) { return n->received_count >= n->section_count; }
void ac_release_group(acpcb* acp, ac_group_node* n);  // the node and its buffer
void ac_release_send_node(acpcb* acp, ac_send_node* n);

// Receive queue bookkeeping (ac_recv.cpp).
// Unlink a group from its queue; channels still copying into it skip the rest.
void ac_recv_queue_remove(acpcb* acp, ac_group_node* n);
void ac_ofo_queue_remove(acpcb* acp, ac_group_node* n);
void move_ofo2recv(acpcb* acp);
// Groups counted by the queue bounds: all waiting groups but the complete run
// at the head of the receive queue (which this brings up to date).
uint32_t ac_unfetchable_groups(acpcb* acp);
// Their buffer bytes; valid right after ac_unfetchable_groups.
inline uint64_t ac_unfetchable_bytes(const acpcb* acp) { return acp->queued_bytes - acp->ready_bytes; }

// Delivery side hook used by the receiver (ac_deliver.cpp).
void deal_ack_info(acpcb* acp, uint16_t session_id, uint16_t gid, uint8_t sid, uint16_t count,
                   bool from_output);

// Send side effects of received acknowledgements (ac_send.cpp).
void deal_segment_ack_send(acpcb* acp, ac_session* s, uint16_t gid, uint8_t sid);
void deal_segment_sack_send(acpcb* acp, uint16_t ack_gid, const ac_sack_block_info* blocks, unsigned count);
