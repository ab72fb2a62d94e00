/*
 * Builds outgoing frames, pushes them through the output callback and keeps upstream frames queued
 * until the peer acknowledges them. ac_send_upstream_data appends to send_queue in gid order,
 * ac_resend_stored walks that queue for channels that have not had a frame yet, and the two
 * deal_segment functions take frames out again. The queue length, the byte total and the
 * first_node fields mirror the queue, so code that changes the queue has to update them too. No
 * lock is taken here, so calls on one control block must not overlap.
 */
#include "brisel-sdk/session/acp/ac_send.h"

#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/acp/ac_internal.h"

#include <cstring>

namespace {

// Passes the callback's result through untouched: it may be negative or smaller than len, and
// writeFrame sorts out these cases.
int writeOut(acpcb* acp, uint16_t session_id, const uint8_t* data, uint32_t len) {
    if (acp->output == nullptr) return AC_ERR_PARAM;
    return acp->output(acp->user, session_id, data, len);
}

// Writes a whole frame; the written count, or error_code on a short write.
int writeFrame(acpcb* acp, uint16_t session_id, const uint8_t* frame, uint32_t len, int short_code) {
    int r = writeOut(acp, session_id, frame, len);
    // The sign has to be tested first: cast to unsigned, a negative code would look like a wrong
    // length and be replaced by short_code.
    if (r < 0) return r;
    if (static_cast<uint32_t>(r) != len) return short_code;
    return r;
}

// Copies the oldest queued frame's send time and gid into the block. The copy does not follow the
// queue by itself, so callers run this after their last append or removal.
void refreshFirstNode(acpcb* acp) {
    ac_send_node* oldest = ac_first<ac_send_node>(&acp->send_queue);
    if (oldest == nullptr) {
        // Nothing is unacknowledged: no send time to age (the rate control
        // would otherwise take the last removed frame for one still waiting).
        acp->first_node_ts = 0;
        acp->first_node_gid = acp->next_up_gid;
        return;
    }
    acp->first_node_ts = oldest->first_send_ts;
    acp->first_node_gid = oldest->gid;
    AC_TRACE(acp, "[acp] first node send_ts:%lld gid:%d", static_cast<long long>(oldest->first_send_ts),
             oldest->gid);
}

// Does not refresh the first_node fields; callers do that once, after their removals. frame_len
// includes the header, exactly as ac_send_upstream_data added it, so the byte total returns to
// zero with an empty queue.
void removeSendNode(acpcb* acp, ac_send_node* n) {
    ac_list_unlink(&n->link);
    acp->send_queue_len--;
    acp->send_queue_bytes -= n->frame_len;
    ac_release_send_node(acp, n);
}

// The newest stored frame whose gid is not after gid, or null.
ac_send_node* newestNotAfter(acpcb* acp, uint16_t gid) {
    // Frames are appended in gid order, so walking back from the tail makes the first match the
    // newest one.
    for (ac_list_head* h = acp->send_queue.prev; h != &acp->send_queue; h = h->prev) {
        ac_send_node* n = ac_entry<ac_send_node>(h);
        // The signed 16-bit difference keeps the order across the gid wrap. For gid 1 and a stored
        // 0xFFFF it is 2, so the frame counts as not after; for a stored 3 it is -2, so the frame
        // is later. This holds while the two gids are less than 32768 apart.
        if (static_cast<int16_t>(static_cast<uint16_t>(gid - n->gid)) >= 0) return n;
    }
    return nullptr;
}

// Removes the newest frame not after gid and every older one.
void removeAckedUpTo(acpcb* acp, uint16_t gid) {
    ac_send_node* upto = newestNotAfter(acp, gid);
    if (upto == nullptr) return;
    for (;;) {
        ac_send_node* oldest = ac_first<ac_send_node>(&acp->send_queue);
        // Compared before the removal, because the node must not be used once it is released. The
        // loop ends since upto is itself in the queue.
        const bool last = oldest == upto;
        removeSendNode(acp, oldest);
        if (last) break;
    }
    refreshFirstNode(acp);
}

void logQueue(acpcb* acp) {
    AC_TRACE(acp, "[acp]send queue len: %d %p %p %p %p", static_cast<int>(acp->send_queue_len),
             static_cast<void*>(&acp->send_queue), static_cast<void*>(acp->send_queue.next),
             static_cast<void*>(acp->send_queue.prev), static_cast<void*>(acp));
}

}  // namespace

int ac_send_handshake(acpcb* acp, uint16_t session_id, const uint8_t* payload, uint32_t payload_len) {
    AC_DCHECK_DRIVER(acp);
    AC_TRACE(acp, "[acp] into ac_send_handshake");
    uint8_t* frame = nullptr;
    int len = form_ac_handshake_header(acp, session_id, payload, payload_len, &frame);
    if (len < 0) return len;
    int r = writeFrame(acp, session_id, frame, static_cast<uint32_t>(len), AC_ERR_HANDSHAKE_WRITE);
    ac_release(acp, frame);
    return r < 0 ? r : static_cast<int>(payload_len);
}

int ac_send_keepalive(acpcb* acp, uint16_t session_id) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return AC_ERR_PARAM;
    uint8_t* frame = nullptr;
    int len = form_ac_keepalive_data(acp, session_id, &frame);
    if (len < 0) return len;
    int r = writeFrame(acp, session_id, frame, static_cast<uint32_t>(len), AC_ERR_SHORT_WRITE);
    ac_release(acp, frame);
    return r;
}

int ac_send_stream_data(acpcb* acp, uint16_t session_id, const uint8_t* data, uint32_t len) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || (data == nullptr && len != 0)) return AC_ERR_PARAM;
    AC_TRACE(acp, "[acp] into ac_send_stream_data");
    uint8_t* header = nullptr;
    int hlen = form_ac_stream_data_header(acp, len, &header);
    if (hlen < 0) return hlen;
    int r = writeFrame(acp, session_id, header, static_cast<uint32_t>(hlen), AC_ERR_SHORT_WRITE);
    ac_release(acp, header);
    if (r < 0) return r;
    // An empty piece is complete with its header, so no zero-length write follows.
    if (len == 0) return 0;
    r = writeFrame(acp, session_id, data, len, AC_ERR_SHORT_WRITE);
    return r < 0 ? r : static_cast<int>(len);
}

int ac_send_upstream_data(acpcb* acp, const uint16_t* channels, uint16_t count, const uint8_t* data,
                          uint32_t len) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || channels == nullptr || count == 0 || (data == nullptr && len != 0))
        return AC_ERR_PARAM;
    // This path takes no gid and stores nothing, so ac_resend_stored has nothing to repeat for it.
    if (!acp->multi_channel_upstream) return ac_send_stream_data(acp, channels[0], data, len);

    AC_TRACE(acp, "[acp]into ac_send_upstream_data %d %d ", count, static_cast<int>(len));
    const uint16_t gid = acp->next_up_gid;
    const bool tiny = len <= kAcTinyMax;
    // Summed in 64 bits, since a len near 4 GiB plus the header would wrap in 32 bits and slip
    // under the byte limit. The limit check below also keeps the later casts to uint32_t lossless.
    const uint64_t frameLen = (tiny ? kAcTinyHeader : kAcLargeHeader) + static_cast<uint64_t>(len);
    if (acp->send_queue_len >= kAcMaxSendQueueFrames ||
        acp->send_queue_bytes + frameLen > kAcMaxSendQueueBytes) {
        AC_ERROR(acp, "[acp] send queue full, frames:%d bytes:%llu, refused gid:%d len:%d",
                 static_cast<int>(acp->send_queue_len),
                 static_cast<unsigned long long>(acp->send_queue_bytes), gid, static_cast<int>(len));
        return AC_ERR_SEND_QUEUE_FULL;
    }

    uint8_t* header = nullptr;
    int hlen;
    if (!tiny) {
        hlen = form_ac_large_data(acp, 0, gid, len, &header);
    } else {
        AC_TRACE(acp, "[acp] ac_send_upstream_tiny_data init_gid: %d gid:%d list_len:%d, data_len:%d",
                 acp->init_gid, gid, count, static_cast<int>(len));
        hlen = form_ac_tiny_data(acp, 0, gid, static_cast<uint16_t>(len), &header);
    }
    if (hlen < 0) return hlen;

    // The node is made before anything is written, so that a frame that went
    // out is always stored and its gid is never used twice.
    auto* frame = static_cast<uint8_t*>(ac_alloc(acp, frameLen));
    auto* node = static_cast<ac_send_node*>(ac_alloc(acp, sizeof(ac_send_node)));
    auto* list = static_cast<uint16_t*>(ac_alloc(acp, sizeof(uint16_t) * count));
    if (frame == nullptr || node == nullptr || list == nullptr) {
        AC_ERROR(acp, "[acp] malloc error");
        ac_release(acp, header);
        ac_release(acp, frame);
        ac_release(acp, node);
        ac_release(acp, list);
        return AC_ERR_NO_MEMORY;
    }
    // frameLen was computed from the header constant for this frame kind, so hlen has to equal
    // that constant; otherwise the copies and the written length would disagree.
    std::memcpy(frame, header, static_cast<size_t>(hlen));
    if (len != 0) std::memcpy(frame + hlen, data, len);
    ac_release(acp, header);

    // Until the node is linked below, frame, node and list belong to this call alone. A failed
    // write therefore has to release all three, and queue, totals and next_up_gid are still as
    // they were.
    for (uint16_t i = 0; i < count; ++i) {
        int r = writeFrame(acp, channels[i], frame, static_cast<uint32_t>(frameLen), AC_ERR_SHORT_WRITE);
        if (r < 0) {
            ac_release(acp, frame);
            ac_release(acp, node);
            ac_release(acp, list);
            return r;
        }
    }

    // add_node_to_send_queue
    std::memset(node, 0, sizeof(*node));
    // The node needs its own copy: ac_resend_stored reads and replaces the list long after the
    // caller's array may be gone.
    std::memcpy(list, channels, sizeof(uint16_t) * count);
    node->channels = list;
    node->channel_count = count;
    node->frame = frame;
    node->frame_len = static_cast<uint32_t>(frameLen);
    // first_send_ts stays fixed as the base for round trips, while last_send_ts moves with each
    // resend.
    node->first_send_ts = node->last_send_ts = ac_now_ms(acp);
    node->gid = gid;
    ac_list_append(&acp->send_queue, &node->link);
    acp->send_queue_len++;
    acp->send_queue_bytes += frameLen;
    // The cast makes gid 65535 follow on to 0, which newestNotAfter allows for.
    acp->next_up_gid = static_cast<uint16_t>(gid + 1);
    refreshFirstNode(acp);
    AC_TRACE(acp, "[acp] add_node_to_send_queue %d ", acp->next_up_gid);
    if (tiny) AC_TRACE(acp, "[acp] out ac_send_upstream_tiny_data ret: %d", static_cast<int>(len));
    return static_cast<int>(len);
}

int ac_send_frame_process_info(acpcb* acp, const uint16_t* channels, uint16_t count, const uint8_t* data,
                               uint32_t len, int frame_type) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return AC_ERR_PARAM;
    AC_TRACE(acp, "[acp] into ac_send_frame_process_info type:%d, len:%d, afr_enable:%d", frame_type,
             static_cast<int>(len), acp->afr_enable);
    // A skipped call looks like a successful one: nothing is built or written, yet the caller gets
    // len.
    if (frame_type != kAcFrameProcessInfoType || !acp->afr_enable) return static_cast<int>(len);
    if (channels == nullptr && count != 0) return AC_ERR_PARAM;
    uint8_t* frame = nullptr;
    int flen = form_ac_any_control_data(acp, data, len, frame_type, &frame);
    if (flen < 0) return flen;
    int r = 0;
    // Stops at the first channel that fails; the channels before it have already received the
    // frame. With count 0 nothing is written and len is returned.
    for (uint16_t i = 0; i < count && r >= 0; ++i)
        r = writeFrame(acp, channels[i], frame, static_cast<uint32_t>(flen), AC_ERR_HANDSHAKE_WRITE);
    ac_release(acp, frame);
    return r < 0 ? r : static_cast<int>(len);
}

int ac_resend_stored(acpcb* acp, const uint16_t* channels, uint16_t count) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || (channels == nullptr && count != 0)) return AC_ERR_PARAM;
    if (!acp->multi_channel_upstream) return 0;
    int writes = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t ch = channels[i];
        // Runs from oldest to newest, so a channel receives its missing frames in gid order.
        for (ac_list_head* h = acp->send_queue.next; h != &acp->send_queue; h = h->next) {
            ac_send_node* n = ac_entry<ac_send_node>(h);
            // Set in the stored copy, so later resends carry the mark as well. Setting it again
            // changes nothing, and the other bits of the byte are kept.
            n->frame[1] |= kAcResentMark;
            bool already = false;
            // The node's list grows with each resend, so a channel named twice is served once: for
            // {3, 3} the second pass finds 3 already listed.
            for (uint16_t k = 0; k < n->channel_count && !already; ++k) already = n->channels[k] == ch;
            if (already) continue;
            int r = writeFrame(acp, ch, n->frame, n->frame_len, AC_ERR_SHORT_WRITE);
            if (r < 0) return r;
            // The list is extended only after a successful write. If a later write fails, the
            // earlier ones stay recorded and a repeated call skips them.
            auto* grown = static_cast<uint16_t*>(ac_alloc(acp, sizeof(uint16_t) * (n->channel_count + 1u)));
            if (grown == nullptr) {
                AC_ERROR(acp, "[acp] malloc error");
                return AC_ERR_NO_MEMORY;
            }
            std::memcpy(grown, n->channels, sizeof(uint16_t) * n->channel_count);
            grown[n->channel_count] = ch;
            ac_release(acp, n->channels);
            n->channels = grown;
            n->channel_count++;
            n->send_count++;
            n->last_send_ts = ac_now_ms(acp);
            writes++;
        }
    }
    return writes;
}

int ac_send_ack_frame(acpcb* acp, uint16_t session_id, const ac_ack_info* info) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr || info == nullptr) return AC_ERR_PARAM;
    uint8_t* frame = nullptr;
    int len = info->block_count != 0 ? form_ac_segment_sack(acp, info, &frame)
                                     : form_ac_segment_ack(acp, info, &frame);
    if (len < 0) return len;
    int r = writeFrame(acp, session_id, frame, static_cast<uint32_t>(len), AC_ERR_SHORT_WRITE);
    ac_release(acp, frame);
    return r;
}

// Handles a plain acknowledgement that arrived on session s. The round trip must be taken before
// removeAckedUpTo, which releases the node holding the send time.
void deal_segment_ack_send(acpcb* acp, ac_session* s, uint16_t gid, uint8_t sid) {
    // The recorded peer position only moves forward here; an acknowledgement that arrives late
    // does not set it back.
    if (ac_pos_before(acp->peer_ack_info.gid, acp->peer_ack_info.sid, gid, sid)) {
        AC_TRACE(acp, "[acp] update peer_ack_info:gid.%d segmentid.%d, oldgid.%d", gid, sid,
                 acp->peer_ack_info.gid);
        acp->peer_ack_info.gid = gid;
        acp->peer_ack_info.sid = sid;
    }
    // Measures from the first send of the newest covered frame, even if it was resent since. If
    // each stored frame is later than gid, there is no sample and no callback.
    if (ac_send_node* n = newestNotAfter(acp, gid)) {
        const uint16_t rtt = static_cast<uint16_t>(ac_now_ms(acp) - n->first_send_ts);
        s->segment_rtt = rtt;
        if (acp->segment_rtt != nullptr) acp->segment_rtt(acp->user, s->session_id, rtt);
    }
    removeAckedUpTo(acp, gid);
    logQueue(acp);
}

// Handles a selective acknowledgement: first the cumulative part up to ack_gid, then the blocks.
// Unlike the plain form it reports no round trip and leaves peer_ack_info alone.
void deal_segment_sack_send(acpcb* acp, uint16_t ack_gid, const ac_sack_block_info* blocks, unsigned count) {
    removeAckedUpTo(acp, ack_gid);
    AC_TRACE(acp, "[acp] ack_gid: %d, sendqueue_len: %d %p %p %p %p", ack_gid,
             static_cast<int>(acp->send_queue_len), static_cast<void*>(&acp->send_queue),
             static_cast<void*>(acp->send_queue.next), static_cast<void*>(acp->send_queue.prev),
             static_cast<void*>(acp));
    AC_TRACE(acp, "[acp] into delete_send_queue_sacked");
    for (unsigned b = 0; b < count; ++b) {
        for (ac_list_head* h = acp->send_queue.prev; h != &acp->send_queue; h = h->prev) {
            ac_send_node* n = ac_entry<ac_send_node>(h);
            if (n->gid != blocks[b].first_gid) continue;
            AC_TRACE(acp, "[acp] is in sacked %d %d %d", n->gid, blocks[b].first_gid, blocks[b].last_gid);
            removeSendNode(acp, n);
            // The walk has to end here, because h lies inside the node just released and h->prev
            // can no longer be read.
            break;
        }
    }
    // Needed again after the blocks: removeAckedUpTo refreshes only when it removed something, and
    // a block may have taken out the oldest frame.
    refreshFirstNode(acp);
    logQueue(acp);
}
