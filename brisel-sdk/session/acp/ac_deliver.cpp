/*
 * Hands received groups to the application and keeps the positions to be acknowledged to the peer.
 * ac_app_recv gives out the receive queue's first group when it is complete; otherwise it searches
 * that queue, then the out-of-order queue, for a later group that may be delivered by jumping over
 * what blocks it. Such a jump releases the queued groups before the target, moves frame.finish_gid
 * and refreshes the cumulative ack through deal_ack_info; ac_ack then sends that ack with up to
 * three selective blocks. The state is shared through the acpcb, and the code takes no lock of its
 * own around it.
 */
#include "brisel-sdk/session/acp/ac_deliver.h"

#include "brisel-sdk/session/acp/ac_internal.h"

#include <cstring>

namespace {

constexpr uint32_t kVideoTailMagic = 0x20200413;
// A game-server video frame carries its index at byte 20, its size at byte 8
// and the tail magic in its last four bytes; shorter groups are not looked into.
constexpr uint64_t kVideoHeaderMin = 24;

// Sentinel results of the traversals.
ac_group_node* const kStop = reinterpret_cast<ac_group_node*>(uintptr_t{1});

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 13 04 20
// 20 in memory reads as 0x20200413. Four bytes must be readable at p.
uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Only key frames and droppable frames count as frames here. A control group returns before the
// clock is read, so it neither shortens nor restarts the interval between two frames.
void mark_frame_deliver_time(acpcb* acp, uint8_t kind) {
    if (kind == AC_DATA_IDR)
        acp->idr_count++;
    else if (kind == AC_DATA_DROP)
        acp->drop_count++;
    else
        return;
    const int64_t now = ac_now_ms(acp);
    // The first frame only sets the time base: there is no earlier frame to measure from, so the
    // intervals, elapsed and the late sums stay as they were.
    if (acp->last_deliver_ts <= 0) {
        acp->first_deliver_ts = acp->last_deliver_ts = now;
        return;
    }
    const uint16_t interval = static_cast<uint16_t>(now - acp->last_deliver_ts);
    acp->deliver_interval = interval;
    // Running average weighing the old value three to one, with 0 standing for no value yet. With
    // 40 stored and a new interval of 80 the result is (3 * 40 + 80) / 4 = 50, rounded down by the
    // integer division.
    acp->smooth_interval = acp->smooth_interval == 0
                               ? interval
                               : static_cast<uint16_t>((3u * acp->smooth_interval + interval) / 4u);
    acp->elapsed = now - acp->first_deliver_ts;
    // The three sums overlap and add the whole interval, not the part above the limit: 120 ms adds
    // 120 to late_sum_50 and to late_sum_100, and nothing to late_sum_200.
    if (interval > 50) acp->late_sum_50 += interval;
    if (interval > 100) acp->late_sum_100 += interval;
    if (interval > 200) acp->late_sum_200 += interval;
    AC_TRACE(acp,
             "[acp][mark_frame_deliver_time]frame deliver old time %lld now %lld interval %d s_interval %d",
             static_cast<long long>(acp->last_deliver_ts), static_cast<long long>(now), interval,
             acp->smooth_interval);
    acp->last_deliver_ts = now;
}

// Hands the node's buffer out and releases the node; it is the first node of
// the receive queue.
int64_t deliver(acpcb* acp, ac_group_node* n, uint8_t** out) {
    // Everything needed from the node, its length included, is read before ac_release ends its
    // life. The data buffer outlives the node and passes to the receiver, which is why ac_app_recv
    // has to release the buffer of an empty group itself.
    mark_frame_deliver_time(acp, n->data_kind);
    *out = n->data;
    acp->last_delivery_channel = n->completing_channel;
    const int64_t len = static_cast<int64_t>(n->total_len);
    ac_recv_queue_remove(acp, n);
    ac_release(acp, n);
    return len;
}

void logVideo(acpcb* acp, const ac_group_node* n) {
    // The length test must come first: it keeps the reads at bytes 8, 12 and 20 and the read of
    // the last four bytes inside the buffer. A group shorter than that is logged as not video.
    if (n->total_len >= kVideoHeaderMin && n->data[12] == 1) {
        const uint32_t tail = readLe32(n->data + n->total_len - 4);
        AC_TRACE(acp,
                 "[acp][find_output_chunk_in_recv_queue]output video, frame.index: %d, frame.totalsize: %d, "
                 "tail_magic_number: %d",
                 static_cast<int>(readLe32(n->data + 20)), static_cast<int>(readLe32(n->data + 8)),
                 static_cast<int>(tail));
        if (tail != kVideoTailMagic)
            AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]tail_magic_number check fail %d",
                     static_cast<int>(tail));
    } else {
        AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]output not video.");
    }
}

// Looks at from itself but not at end, which is the list head and not a node. Passing the head's
// own next searches the whole queue; passing the link after a node searches only what lies behind
// it, and an empty range gives false.
bool completeIdrFrom(ac_list_head* from, ac_list_head* end) {
    for (ac_list_head* h = from; h != end; h = h->next) {
        const ac_group_node* n = ac_entry<ac_group_node>(h);
        if (n->data_kind == AC_DATA_IDR && ac_node_complete(n)) return true;
    }
    return false;
}

// A skip is by design (a complete key frame makes the groups before it
// useless), but the groups it passes over never reach the application: they
// are counted, and each skip is logged once.
void countSkip(acpcb* acp, uint16_t from, const ac_group_node* to) {
    // The distance is taken modulo 65536, so it survives the wrap of the gid: from 65534 to 1
    // gives 3, for groups 65534, 65535 and 0. Being a distance in gids, it also counts groups for
    // which no node was ever queued.
    const uint16_t skipped = static_cast<uint16_t>(to->gid - from);
    if (skipped == 0) return;
    acp->skipped_groups += skipped;
    AC_INFO(acp, "[acp][skip_groups]skipped %d groups, gid %d to %d, delivering gid %d kind %d, total %u",
            static_cast<int>(skipped), static_cast<int>(from),
            static_cast<int>(static_cast<uint16_t>(to->gid - 1)), static_cast<int>(to->gid),
            static_cast<int>(to->data_kind), acp->skipped_groups);
}

// Delivering from the receive queue by skipping the nodes before it; the
// caller has counted the skip, set the finish gid past the node and logged.
ac_group_node* skipToRecv(acpcb* acp, ac_group_node* n) {
    // The node must be in the receive queue, since the loop ends only when it has become the
    // first. That is also the place deliver expects it in.
    while (ac_first<ac_group_node>(&acp->recv_queue) != n) {
        ac_group_node* old = ac_first<ac_group_node>(&acp->recv_queue);
        AC_TRACE(acp, "[acp][recvqueue_del_part]%p %p %p %p %p %p", static_cast<void*>(old),
                 static_cast<void*>(old->link.prev), static_cast<void*>(old->link.next),
                 static_cast<void*>(old->data), static_cast<void*>(acp->recv_queue.next),
                 static_cast<void*>(acp->recv_queue.prev));
        ac_recv_queue_remove(acp, old);
        ac_release_group(acp, old);
    }
    acp->ack_pending = 1;
    // Done while the node is still queued, so that get_ack_point can count it; once deliver has
    // removed it, its gid can no longer be read from the queue. Passing true marks the ack as
    // caused by a skip and leaves the selective blocks without a new entry.
    deal_ack_info(acp, n->completing_channel, n->gid, static_cast<uint8_t>(n->section_count - 1),
                  n->section_count, true);
    return n;
}

// Delivering from the out-of-order queue: everything before the node goes;
// the caller has counted the skip, set the next expected and finish gids to
// the node's and logged.
ac_group_node* skipToOfo(acpcb* acp, ac_group_node* n) {
    // Groups in the receive queue come before those in the out-of-order queue, so a jump into the
    // latter leaves none of them worth keeping.
    while (ac_group_node* old = ac_first<ac_group_node>(&acp->recv_queue)) {
        ac_recv_queue_remove(acp, old);
        ac_release_group(acp, old);
    }
    while (ac_first<ac_group_node>(&acp->ofo_queue) != n) {
        ac_group_node* old = ac_first<ac_group_node>(&acp->ofo_queue);
        ac_ofo_queue_remove(acp, old);
        ac_release_group(acp, old);
    }
    // The node has to change queues before it is returned, because deliver takes it out of the
    // receive queue. It must also be there before deal_ack_info runs, as the ack point is read
    // from that queue alone.
    move_ofo2recv(acp);
    acp->ack_pending = 1;
    deal_ack_info(acp, n->completing_channel, n->gid, static_cast<uint8_t>(n->section_count - 1),
                  n->section_count, true);
    // Moves the finish gid past the node only now, having stood at the node's own gid during the
    // move and the ack. For gid 20 it goes from 20 to 21, the same end state markRecvSkip reaches
    // in one step.
    acp->frame.finish_gid = static_cast<uint16_t>(acp->frame.finish_gid + 1);
    return n;
}

// A delivery by skipping starts with these: the groups passed over are
// counted before the finish gid moves past them.
void markRecvSkip(acpcb* acp, const ac_group_node* n) {
    countSkip(acp, acp->frame.finish_gid, n);
    acp->frame.finish_gid = static_cast<uint16_t>(n->gid + 1);
}

void markOfoSkip(acpcb* acp, const ac_group_node* n) {
    countSkip(acp, acp->frame.finish_gid, n);
    acp->nxt_gid = n->gid;
    acp->frame.finish_gid = n->gid;
}

// A complete control or droppable group of the receive queue is delivered
// only when a complete key frame lies after it, in this queue or anywhere in
// the out-of-order queue; null otherwise.
ac_group_node* deal_control_data_recv(acpcb* acp, ac_group_node* n) {
    // With no later key frame the group stays queued and nothing has been changed yet, so a later
    // call can try again once more data has arrived. The receive queue is searched only behind the
    // node, the other queue from its start.
    if (!completeIdrFrom(n->link.next, &acp->recv_queue) &&
        !completeIdrFrom(acp->ofo_queue.next, &acp->ofo_queue))
        return nullptr;
    markRecvSkip(acp, n);
    AC_TRACE(acp,
             "[acp][deal_control_data_recv]find_output_chunk_in_recv_queue, output control data,in recv idr "
             "find,frame.finish_gid: %d",
             acp->frame.finish_gid);
    return skipToRecv(acp, n);
}

ac_group_node* deal_drop_data_recv(acpcb* acp, ac_group_node* n) {
    // Same condition as for control data: a droppable frame is handed out past a gap only when a
    // complete key frame follows it.
    if (!completeIdrFrom(n->link.next, &acp->recv_queue) &&
        !completeIdrFrom(acp->ofo_queue.next, &acp->ofo_queue))
        return nullptr;
    markRecvSkip(acp, n);
    AC_TRACE(acp, "[acp][deal_drop_data_recv]find_output_chunk_in_recv_queue, output P,frame.finish_gid: %d",
             acp->frame.finish_gid);
    return skipToRecv(acp, n);
}

// From the receive queue's second node on (the first was looked at already).
// The node to deliver by skipping, kStop when an incomplete control group
// blocks delivery, null when the out-of-order queue is to be looked at.
ac_group_node* traverse_recv_queue(acpcb* acp) {
    AC_TRACE(acp, "[acp][traverse_recv_queue]recvqueue state %p %p %p %p",
             static_cast<void*>(&acp->recv_queue), static_cast<void*>(acp->recv_queue.next),
             static_cast<void*>(acp->recv_queue.prev), static_cast<void*>(acp->recv_queue.next->next));
    if (ac_list_empty(&acp->recv_queue)) return nullptr;
    // Starts at the second node, because ac_app_recv comes here only after finding the first one
    // incomplete and not control. With a single node, next->next is the list head again and the
    // loop does not run.
    for (ac_list_head* h = acp->recv_queue.next->next; h != &acp->recv_queue; h = h->next) {
        AC_TRACE(acp, "[acp][traverse_recv_queue]into recv queue gogo");
        ac_group_node* n = ac_entry<ac_group_node>(h);
        if (!ac_node_complete(n)) {
            // Incomplete frames may be jumped over, but an incomplete control group must hold back
            // everything behind it. kStop rather than null keeps the caller from going on to the
            // out-of-order queue, from where a delivery would release that control group.
            if (n->data_kind != AC_DATA_CONTROL) continue;
            AC_TRACE(acp, "[acp][traverse_recv_queue]into control data not full");
            AC_TRACE(acp,
                     "[acp][find_output_chunk_in_recv_queue]recvqueue has control data not full , return");
            return kStop;
        }
        AC_TRACE(acp, "[acp][traverse_recv_queue]into first chunk full");
        // The first complete group of a listed kind decides, and the search goes no further. If it
        // is control or droppable and null comes back, there is no complete key frame in the
        // out-of-order queue either, and traverse_ofo_queue delivers nothing without one, so the
        // group found here is not thrown away by that second search.
        switch (n->data_kind) {
            case AC_DATA_CONTROL:
                AC_TRACE(acp, "[acp][traverse_recv_queue]into first full chunk is control data");
                return deal_control_data_recv(acp, n);
            case AC_DATA_DROP:
                AC_TRACE(acp, "[acp][traverse_recv_queue]into first full chunk is drop data");
                return deal_drop_data_recv(acp, n);
            case AC_DATA_IDR:
                AC_TRACE(acp, "[acp][traverse_recv_queue]into first full chunk is idr data");
                // A complete key frame needs no condition on what follows it, unlike the two kinds
                // above, so it is delivered across the gap at once.
                markRecvSkip(acp, n);
                AC_TRACE(
                    acp,
                    "[acp][traverse_recv_queue]find_output_chunk_in_recv_queue, output IDR,frame.finish_gid: "
                    "%d",
                    acp->frame.finish_gid);
                return skipToRecv(acp, n);
            // Other kinds do not end the search; they are passed over, and released if a later
            // node is delivered.
            default:
                break;
        }
    }
    return nullptr;
}

// The node to deliver by skipping, or null when nothing can be delivered.
ac_group_node* traverse_ofo_queue(acpcb* acp) {
    AC_TRACE(acp, "[acp][traverse_ofo_queue]ofoqueue state %p %p %p %p", static_cast<void*>(&acp->ofo_queue),
             static_cast<void*>(acp->ofo_queue.next), static_cast<void*>(acp->ofo_queue.prev),
             static_cast<void*>(acp->recv_queue.next));
    // Starts at the first node, unlike the receive queue's search, since no node of this queue has
    // been looked at yet.
    for (ac_list_head* h = acp->ofo_queue.next; h != &acp->ofo_queue; h = h->next) {
        AC_TRACE(acp, "[acp][traverse_ofo_queue]into ofo queue gogo");
        ac_group_node* n = ac_entry<ac_group_node>(h);
        if (!ac_node_complete(n)) {
            // Incomplete control data blocks here as well. Null is enough, because no further
            // queue is searched after this one and ac_app_recv then returns 0.
            if (n->data_kind != AC_DATA_CONTROL) continue;
            AC_TRACE(acp, "[acp][traverse_ofo_queue]into control data not full");
            return nullptr;
        }
        AC_TRACE(acp, "[acp][traverse_ofo_queue]into first chunk full");
        switch (n->data_kind) {
            case AC_DATA_CONTROL:
                AC_TRACE(acp, "[acp][traverse_ofo_queue]into first full chunk is control data");
                // Only this queue has to be searched for the key frame: all of the receive queue
                // lies before the node.
                if (!completeIdrFrom(h->next, &acp->ofo_queue)) return nullptr;
                markOfoSkip(acp, n);
                AC_TRACE(
                    acp,
                    "[acp][deal_control_data_ofo]find_output_chunk_in_recv_queue, output control data,in "
                    "recv idr find,frame.finish_gid: %d",
                    acp->frame.finish_gid);
                return skipToOfo(acp, n);
            case AC_DATA_DROP:
                AC_TRACE(acp, "[acp][traverse_ofo_queue]into first full chunk is drop data");
                if (!completeIdrFrom(h->next, &acp->ofo_queue)) return nullptr;
                markOfoSkip(acp, n);
                AC_TRACE(
                    acp,
                    "[acp][deal_drop_data_ofo]find_output_chunk_in_recv_queue, output P,frame.finish_gid: %d",
                    acp->frame.finish_gid);
                return skipToOfo(acp, n);
            case AC_DATA_IDR:
                AC_TRACE(acp, "[acp][traverse_ofo_queue]into first full chunk is idr data");
                markOfoSkip(acp, n);
                AC_TRACE(
                    acp,
                    "[acp][traverse_ofo_queue]find_output_chunk_in_recv_queue, output IDR,frame.finish_gid: "
                    "%d",
                    acp->frame.finish_gid);
                return skipToOfo(acp, n);
            default:
                break;
        }
    }
    AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]will out find_output_chunk_in_recv_queue");
    return nullptr;
}

// The point up to which everything has arrived, from the receive queue.
ac_position get_ack_point(acpcb* acp) {
    // The complete run at the head of the receive queue ends at ready_tail.
    ac_unfetchable_groups(acp);
    // ready_tail is the last node of the complete run, or null when the first node is already
    // incomplete. The node after it, if there is one, is the group still being filled.
    const ac_group_node* prev = acp->ready_tail;
    ac_list_head* h = prev != nullptr ? prev->link.next : acp->recv_queue.next;
    if (h != &acp->recv_queue) {
        const ac_group_node* n = ac_entry<ac_group_node>(h);
        // Counts the sections present from 0 up to the first hole. If sections 0, 1 and 3 have
        // arrived, the count stops at 2 and the ack point is sid 1; section 3 is left to the
        // selective blocks. With section 0 absent the point falls back to the last section of the
        // group before.
        unsigned missing = 0;
        while (missing < n->section_count && ac_node_has_sid(n, missing)) ++missing;
        if (missing > 0) return {n->gid, static_cast<uint8_t>(missing - 1)};
    }
    if (prev != nullptr) return {prev->gid, static_cast<uint8_t>(prev->section_count - 1)};
    // Nothing usable is queued, for instance after everything was delivered, so the earlier point
    // stands; the ack must not fall back.
    return acp->ack;
}

// Closes the hole while keeping the order of the blocks, and zeroes the freed slot. Block i + 1
// now sits at i, so a loop that removes must look at the same index again. i must be below
// sack_count.
void removeBlock(acpcb* acp, unsigned i) {
    for (unsigned k = i; k + 1 < acp->sack_count; ++k) {
        acp->sack_first[k] = acp->sack_first[k + 1];
        acp->sack_last[k] = acp->sack_last[k + 1];
    }
    acp->sack_count--;
    acp->sack_first[acp->sack_count] = acp->sack_last[acp->sack_count] = 0;
}

// Compares only the low 24 bits, so two packed values that differ just in the top byte count as
// the same position.
bool samePos(uint32_t a, uint32_t b) { return (a & 0xFFFFFF) == (b & 0xFFFFFF); }

void logBlock(acpcb* acp, const char* fmt, uint32_t p, uint32_t first, uint32_t last) {
    AC_TRACE(acp, fmt, ac_packed_gid(p), ac_packed_sid(p), ac_packed_gid(first), ac_packed_sid(first),
             ac_packed_gid(last), ac_packed_sid(last));
}

// Records one arrived section beyond the ack point. At most three blocks are kept, the one touched
// last in slot 0; a section joins a block it borders on, may close the gap between two blocks, or
// else opens a block of its own.
void update_selective_acks(acpcb* acp, uint16_t gid, uint8_t sid, uint16_t count) {
    AC_TRACE(acp, "[acp][update_selective_acks]");
    const uint32_t p = ac_pack(gid, sid, count);
    // A section at or before the ack point is already covered by the cumulative ack and must not
    // open a block.
    if (!ac_pos_before(acp->ack.gid, acp->ack.sid, gid, sid)) {
        AC_TRACE(acp, "[acp][update_selective_acks] segid after %d %d %d %d", gid, sid, acp->ack.gid,
                 acp->ack.sid);
        return;
    }
    if (acp->sack_count == 0) {
        acp->sack_first[0] = acp->sack_last[0] = p;
        acp->sack_first[1] = acp->sack_last[1] = acp->sack_first[2] = acp->sack_last[2] = 0;
        acp->sack_count = 1;
        AC_TRACE(acp, "[acp][update_selective_acks]sack %d %d %d %d %d %d %d %d", gid, sid, gid, sid,
                 acp->ack.gid, acp->ack.sid, acp->sack_count, count);
        return;
    }
    bool adjacent = false;
    for (unsigned i = 0; i < acp->sack_count;) {
        uint32_t first = acp->sack_first[i], last = acp->sack_last[i];
        // A duplicate of a section already in a block changes nothing, not even the order of the
        // blocks.
        if (!ac_packed_before(p, first) && !ac_packed_before(last, p)) {
            logBlock(acp, "[acp][update_selective_acks]seg contained %d %d %d %d %d %d", p, first, last);
            return;
        }
        const bool precedes = ac_packed_follows(p, first);
        const bool follows = ac_packed_follows(last, p);
        if (!precedes && !follows) {
            logBlock(acp, "[acp][update_selective_acks]not continues %d %d %d %d %d %d", p, first, last);
            ++i;
            continue;
        }
        logBlock(acp, "[acp][update_selective_acks]adjacent %d %d %d %d %d %d", p, first, last);
        adjacent = true;
        if (precedes)
            first = p;
        else
            last = p;
        unsigned next = i + 1;
        // A block joined earlier in this loop is in slot 0, so that is the one to merge with. Take
        // blocks 5/0 to 5/1 and 5/3 to 5/4 (gid/sid) and the arrival of 5/2: the first becomes 5/0
        // to 5/2, the second 5/2 to 5/4, they meet at 5/2, and block 1 is removed, leaving 5/0 to
        // 5/4 in slot 0.
        if (i != 0) {
            const uint32_t f0 = acp->sack_first[0], l0 = acp->sack_last[0];
            if (samePos(f0, last) || ac_packed_follows(last, f0)) {
                removeBlock(acp, i);
                last = l0;
                next = i;
            } else if (samePos(first, l0) || ac_packed_follows(l0, first)) {
                removeBlock(acp, i);
                first = f0;
                next = i;
            } else {
                // No merge: the blocks before i move down one slot, over the old place of block i,
                // and the grown block is written to slot 0 below. The count stays the same.
                for (unsigned k = i; k > 0; --k) {
                    acp->sack_first[k] = acp->sack_first[k - 1];
                    acp->sack_last[k] = acp->sack_last[k - 1];
                }
            }
        }
        acp->sack_first[0] = first;
        acp->sack_last[0] = last;
        AC_TRACE(acp, "[acp][ac_merge_sacki_with_sack0]msack %d %d %d %d", ac_packed_gid(first),
                 ac_packed_sid(first), ac_packed_gid(last), ac_packed_sid(last));
        i = next;
    }
    if (!adjacent) {
        // The new block goes in front. With three blocks held already, the one in slot 2 is
        // overwritten and forgotten, and the count stays at 3.
        for (unsigned k = 2; k > 0; --k) {
            acp->sack_first[k] = acp->sack_first[k - 1];
            acp->sack_last[k] = acp->sack_last[k - 1];
        }
        acp->sack_first[0] = acp->sack_last[0] = p;
        if (acp->sack_count < 3) acp->sack_count++;
        AC_TRACE(acp, "[acp][update_selective_acks]new sack %d %d %d %d %d %d", gid, sid, acp->ack.gid,
                 acp->ack.sid, acp->sack_count, count);
    }
}

}  // namespace

// Called with from_output false for a section that arrived, and true after a skip on delivery.
// Both recompute the ack point from the receive queue; only an arrival sets the channel the next
// ack goes by and is entered in the selective blocks.
void deal_ack_info(acpcb* acp, uint16_t session_id, uint16_t gid, uint8_t sid, uint16_t count,
                   bool from_output) {
    if (from_output) acp->drop_flag = 1;
    const ac_position old = acp->ack;
    if (!from_output) acp->last_data_channel = session_id;
    const ac_position now = get_ack_point(acp);
    acp->ack = now;
    AC_TRACE(acp, "[acp][deal_ack_info]deal ack info %d %d %d %d", old.gid, old.sid, now.gid, now.sid);
    if (ac_pos_before(old.gid, old.sid, now.gid, now.sid)) {
        for (unsigned i = 0; i < acp->sack_count;) {
            const uint32_t first = acp->sack_first[i];
            // A block that starts at or before the new point is dropped whole. If 5/2 arrives and
            // moves the point from 5/1 to 5/4, the block 5/3 to 5/4 goes, while one starting at
            // 5/6 stays.
            if (!ac_pos_before(now.gid, now.sid, ac_packed_gid(first), ac_packed_sid(first)))
                removeBlock(acp, i);
            else
                ++i;
        }
    }
    // Has to follow the update of the ack: a section that has just moved the point forward is then
    // recognised as covered and opens no block.
    if (!from_output) update_selective_acks(acp, gid, sid, count);
}

// Returns the length of one group with its buffer in *out, 0 with *out null when nothing can be
// delivered now, or AC_ERR_PARAM. Since one call gives out at most one group, a caller that wants
// all that is ready calls again until it gets 0.
int64_t ac_app_recv(acpcb* acp, uint8_t** out) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || out == nullptr) return AC_ERR_PARAM;
    *out = nullptr;
    for (;;) {
        AC_TRACE(acp, "[acp][ac_app_recv]");
        AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]");
        ac_group_node* n = ac_first<ac_group_node>(&acp->recv_queue);
        if (n != nullptr && ac_node_complete(n)) {
            acp->frame.finish_gid = static_cast<uint16_t>(n->gid + 1);
            AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]output first chunk, frame.finish_gid: %d",
                     acp->frame.finish_gid);
            if (acp->log != nullptr && AC_LOG_TRACE >= acp->log_level) logVideo(acp, n);
        } else {
            AC_TRACE(acp, "[acp][find_output_chunk_in_recv_queue]first chunk not full");
            // An incomplete control group at the head blocks delivery outright, even if complete
            // key frames wait behind it.
            if (n != nullptr && n->data_kind == AC_DATA_CONTROL) {
                AC_TRACE(
                    acp,
                    "[acp][find_output_chunk_in_recv_queue]recvqueue first not full is control , return");
                return 0;
            }
            n = traverse_recv_queue(acp);
            // Must be tested before the node is used: kStop is a marker, not the address of a
            // node.
            if (n == kStop) return 0;
            if (n == nullptr) n = traverse_ofo_queue(acp);
            if (n == nullptr) return 0;
        }
        const int64_t len = deliver(acp, n, out);
        if (len != 0) return len;
        // An empty group has nothing to hand out: it only moves the stream on.
        ac_release(acp, *out);
        *out = nullptr;
    }
}

// Takes the first complete group from one session's own control queue. The delivery times, the
// finish gid and the ack state are not touched. An unknown session gives AC_ERR_NO_SESSION, which
// keeps it apart from the 0 for nothing ready.
int64_t ac_handshake_recv(acpcb* acp, uint16_t session_id, uint8_t** out) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || out == nullptr) return AC_ERR_PARAM;
    *out = nullptr;
    AC_TRACE(acp, "[acp][ac_handshake_recv]into ac handshake recv");
    ac_session* s = ac_find_session(acp, session_id);
    if (s == nullptr) {
        AC_ERROR(acp, "[acp][ac_handshake_recv]cannot find session session_id:%d", session_id);
        return AC_ERR_NO_SESSION;
    }
    AC_TRACE(acp, "[acp][find_output_chunk_in_special_session_control_queue]");
    ac_group_node* n = ac_first<ac_group_node>(&s->control_queue);
    if (n == nullptr || !ac_node_complete(n)) return 0;
    ac_list_unlink(&n->link);
    *out = n->data;
    const int64_t len = static_cast<int64_t>(n->total_len);
    ac_release(acp, n);
    return len;
}

int ac_ack(acpcb* acp) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return AC_ERR_PARAM;
    AC_TRACE(acp, "into ac_ack");
    // With acks disabled a pending one is discarded, not kept, so enabling them later does not
    // send it.
    if (!acp->ack_pending || !acp->ack_enable) {
        acp->ack_pending = 0;
        acp->drop_flag = 0;
        return 0;
    }
    ac_ack_info info;
    std::memset(&info, 0, sizeof(info));
    info.ack_gid = acp->ack.gid;
    info.ack_sid = acp->ack.sid;
    for (unsigned i = 0; i < acp->sack_count && i < 3; ++i) {
        info.blocks[i].first_gid = ac_packed_gid(acp->sack_first[i]);
        info.blocks[i].first_sid = ac_packed_sid(acp->sack_first[i]);
        info.blocks[i].last_gid = ac_packed_gid(acp->sack_last[i]);
        info.blocks[i].last_sid = ac_packed_sid(acp->sack_last[i]);
    }
    info.block_count = acp->sack_count;
    info.session_id = acp->last_data_channel;
    info.drop = acp->drop_flag;
    info.deliver_interval = acp->deliver_interval;
    info.smooth_interval = acp->smooth_interval;
    // On a failed send both flags stay set, so the next call builds the ack again from the state
    // of that moment. With no callback installed the ack counts as sent.
    if (acp->send_ack != nullptr && acp->send_ack(acp->user, &info) < 0) return AC_ERR_ACK_SEND;
    acp->ack_pending = 0;
    acp->drop_flag = 0;
    return 0;
}

// Answers kind 0 only. The figures are a snapshot, and *len is the size of out in bytes; it is not
// written back, so the caller is not told how much was filled.
int ac_get_global_info(acpcb* acp, int kind, void* out, const uint32_t* len) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || kind != 0 || out == nullptr || len == nullptr || *len == 0) return AC_ERR_INFO;
    ac_global_info g;
    std::memset(&g, 0, sizeof(g));
    g.multi_channel_upstream = acp->multi_channel_upstream;
    g.ack_enable = acp->ack_enable;
    g.init_gid = acp->init_gid;
    g.next_upstream_gid = acp->next_up_gid;
    g.first_node_send_ts = acp->first_node_ts;
    g.first_node_gid = acp->first_node_gid;
    g.deliver_interval = acp->deliver_interval;
    g.smooth_interval = acp->smooth_interval;
    g.nxt_gid = acp->nxt_gid;
    g.finish_gid = acp->frame.finish_gid;
    g.last_deliver_ts = acp->last_deliver_ts;
    g.first_deliver_ts = acp->first_deliver_ts;
    g.elapsed = acp->elapsed;
    g.late_sum_50 = acp->late_sum_50;
    g.late_sum_100 = acp->late_sum_100;
    g.late_sum_200 = acp->late_sum_200;
    g.idr_count = acp->idr_count;
    g.drop_count = acp->drop_count;
    g.late_segments = acp->late_segments;
    g.skipped_groups = acp->skipped_groups;
    // Copies the smaller of the two sizes: a shorter buffer gets the leading bytes of the struct
    // and still a result of 0, and in a longer one the rest is left untouched.
    std::memcpy(out, &g, *len < sizeof(g) ? *len : sizeof(g));
    return 0;
}

// The counterpart for one session, answering kind 1 only. An unknown session gives the same
// AC_ERR_INFO as a bad argument.
int ac_get_session_info(acpcb* acp, uint16_t session_id, int kind, void* out, const uint32_t* len) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || kind != 1 || out == nullptr || len == nullptr || *len == 0) return AC_ERR_INFO;
    ac_session* s = ac_find_session(acp, session_id);
    if (s == nullptr) return AC_ERR_INFO;
    // The values are matched to the fields by position, so this list has to follow the order in
    // which ac_session_info declares them.
    ac_session_info info{s->keepalive_rtt, s->segment_rtt, s->group_id};
    std::memcpy(out, &info, *len < sizeof(info) ? *len : sizeof(info));
    return 0;
}
