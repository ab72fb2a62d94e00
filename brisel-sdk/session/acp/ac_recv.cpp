/*
 * Turns the bytes that arrive on a channel into groups, whose payload is copied straight into the
 * group's own buffer. ac_input loops over the input and picks a path by the session's copy_target:
 * set, into_quick_path copies payload; null, into_slow_path skips unwanted payload or reads the
 * next frame header, caching a split one in the session until the rest arrives. A data header
 * finds or creates its group's node, and reportComplete marks and acknowledges each segment when
 * its last byte is in. Nodes wait sorted in ofo_queue and pass to recv_queue once their gid is
 * nxt_gid, whether or not their payload has arrived. The queues, their counters and nxt_gid are
 * shared by the channels of one acpcb, while the segment in progress belongs to the session.
 */
#include "brisel-sdk/session/acp/ac_recv.h"

#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/acp/ac_internal.h"

#include <cstring>

namespace {

// The answer decides what a data header does: kNode continues or repeats a known group, kDelivered
// means the payload is skipped, and kNone lets a new group be created.
enum class Found { kNode, kDelivered, kNone };

// Bits 4 to 6 of the flags carry the kind; the other bits are masked off, as section frames keep
// size and position in the low four. For example 0x25 gives 0x20, so AC_DATA_IDR. Values from 0x30
// to 0x70 give AC_DATA_UNKNOWN, which section and tiny frames keep as their kind.
uint8_t sectionKind(uint8_t flags) {
    switch (flags & 0x70) {
        case 0x00:
            return AC_DATA_CONTROL;
        case 0x10:
            return AC_DATA_DROP;
        case 0x20:
            return AC_DATA_IDR;
        default:
            return AC_DATA_UNKNOWN;
    }
}

// Unlike section and tiny frames, a large frame with an unsupported kind is received as control
// data instead of as AC_DATA_UNKNOWN.
uint8_t largeKind(acpcb* acp, uint8_t flags) {
    uint8_t kind = sectionKind(flags);
    if (kind == AC_DATA_UNKNOWN) {
        AC_TRACE(acp, "get large_data_frame_type error, flag not support%d", flags);
        kind = AC_DATA_CONTROL;
    }
    return kind;
}

// findnode: the group's node, or whether it was delivered or dropped already.
Found findnode(acpcb* acp, uint16_t gid, ac_group_node** out) {
    AC_TRACE(acp, "[acp][findnode]group_id:%d", gid);
    *out = nullptr;
    // move_ofo2recv has taken each gid before nxt_gid out of ofo_queue, so a group that old is
    // either still in recv_queue or has left it. The comparison goes through ac_gid_before because
    // gids wrap at 16 bits.
    if (ac_gid_before(gid, acp->nxt_gid)) {
        // Recent groups sit at the tail.
        for (ac_list_head* h = acp->recv_queue.prev; h != &acp->recv_queue; h = h->prev) {
            ac_group_node* n = ac_entry<ac_group_node>(h);
            if (n->gid == gid) {
                *out = n;
                return Found::kNode;
            }
        }
        // Counts lookups that came too late, whether made by a frame header or by reportComplete
        // at the end of a segment.
        acp->late_segments++;
        AC_TRACE(acp, "[acp][findnode]group_id:%d has output", gid);
        return Found::kDelivered;
    }
    // In ascending order, the newest at the tail, where most groups are
    // looked for; the walk ends at the first group before this one.
    for (ac_list_head* h = acp->ofo_queue.prev; h != &acp->ofo_queue; h = h->prev) {
        ac_group_node* n = ac_entry<ac_group_node>(h);
        if (n->gid == gid) {
            *out = n;
            return Found::kNode;
        }
        if (ac_gid_before(n->gid, gid)) break;
    }
    AC_TRACE(acp, "[acp][findnode]group_id:%d hasn't been create", gid);
    return Found::kNone;
}

// Keeps ofo_queue in ascending order, which findnode and move_ofo2recv rely on. With 5 and 9
// queued, adding 7 steps over 9, stops at 5 and inserts before 9. The caller must have set the gid
// and made sure that the group is not queued yet.
void add_recvqueuenode_to_ofo(acpcb* acp, ac_group_node* node) {
    AC_TRACE(acp, "[acp] into add_recvqueuenode_to_ofo");
    // Before the first group that is not before it; looked for from the tail,
    // where new groups mostly go.
    ac_list_head* pos = &acp->ofo_queue;
    for (ac_list_head* h = acp->ofo_queue.prev; h != &acp->ofo_queue; h = h->prev) {
        if (ac_gid_before(ac_entry<ac_group_node>(h)->gid, node->gid)) break;
        pos = h;
    }
    ac_list_insert_before(pos, &node->link);
    acp->ofo_queue_len++;
    // queued_bytes covers both queues, so move_ofo2recv leaves it alone and the two remove
    // functions take the bytes off again.
    acp->queued_bytes += node->total_len;
}

// With no target and nothing remaining, the channel's next byte is read as the start of a frame
// header. The ids and the kind stay as they were.
void clearSegment(ac_session* s) {
    s->copy_target = nullptr;
    s->remain_len = 0;
}

// The bytes of this segment are to be skipped.
void skipSegment(ac_session* s, uint64_t len, uint8_t kind, uint16_t gid, uint16_t sid) {
    // A null target with a nonzero remain_len sends the coming bytes to into_slow_path, which
    // counts them down without copying or reporting them.
    s->copy_target = nullptr;
    s->remain_len = len;
    s->data_kind = kind;
    s->group_id = gid;
    s->segment_id = sid;
}

// A header that contradicts its group does not end the input: its payload is skipped and the
// channel stays in step with the frames. For that, len must be the number of bytes that really
// follow the header, not the number the group would expect.
void badSegment(acpcb* acp, ac_session* s, const char* what, uint64_t len, uint8_t kind, uint16_t gid,
                uint16_t sid) {
    acp->bad_segments++;
    AC_ERROR(acp, "[acp] %s does not fit its group, skipped: session_id:%d gid:%d sid:%d len:%llu bad:%d",
             what, s->session_id, gid, sid, static_cast<unsigned long long>(len),
             static_cast<int>(acp->bad_segments));
    skipSegment(s, len, kind, gid, sid);
}

// Reporting a segment complete.
void reportComplete(acpcb* acp, ac_session* s) {
    // Handshake payload belongs to no numbered group, so its node is taken from the end of the
    // control queue and no acknowledgement is sent. Its sid is 1, which sets bit 1 of received[0].
    if (s->data_kind == AC_DATA_HANDSHAKE) {
        AC_TRACE(acp, "[acp][into report control block full]g_id: %d, s_id: %d", s->group_id, s->segment_id);
        ac_group_node* n = ac_last<ac_group_node>(&s->control_queue);
        if (n != nullptr && !ac_node_has_sid(n, s->segment_id & 0xFF)) {
            n->received[(s->segment_id & 0xFF) >> 3] |= static_cast<uint8_t>(1u << (s->segment_id & 7));
            n->received_count++;
        }
        return;
    }
    AC_TRACE(acp, "[acp][into_report_frame_data_block_full]g_id: %d, s_id: %d", s->group_id, s->segment_id);
    ac_group_node* n = nullptr;
    Found f = findnode(acp, s->group_id, &n);
    // The group may have left the queues while this segment was still arriving, and then there is
    // nothing left to mark.
    if (f != Found::kNode) {
        if (f == Found::kDelivered)
            AC_TRACE(acp, "[acp][into_report_frame_data_block_full]cannot find node, it has been output");
        else
            AC_TRACE(acp, "[acp][into_report_frame_data_block_full]cannot find node, it has not been create");
        return;
    }
    const unsigned sid = s->segment_id & 0xFF;
    // Two channels can carry the same segment at once, because its bit is set only on completion.
    // The second to finish stops here, which keeps received_count equal to the number of set bits
    // and avoids a second acknowledgement.
    if (ac_node_has_sid(n, sid)) return;
    AC_TRACE(acp, "[acp][[into_report_frame_data_block_full]]the current_full_node is first report");
    // One bit per sid: sid 10 is byte 1, bit 2, so received[1] gains the value 4.
    n->received[sid >> 3] |= static_cast<uint8_t>(1u << (sid & 7));
    n->received_count++;
    // Overwritten by each newly finished segment, so in a complete group it names the channel that
    // brought the last one.
    n->completing_channel = s->session_id;
    acp->ack_pending = 1;
    deal_ack_info(acp, s->session_id, n->gid, static_cast<uint8_t>(sid), n->section_count, false);
}

// Sets the segment in progress to copy len bytes to target; an empty segment
// is complete at once.
void startSegment(acpcb* acp, ac_session* s, uint8_t* target, uint64_t len, uint8_t kind, uint16_t gid,
                  uint16_t sid) {
    s->copy_target = target;
    s->remain_len = len;
    s->data_kind = kind;
    s->group_id = gid;
    s->segment_id = sid;
    // An empty segment has no byte to drive into_quick_path. If its header ended the input, the
    // segment would stay open until more data came on this channel, so it is reported here.
    if (len == 0) {
        reportComplete(acp, s);
        clearSegment(s);
        if (kind == AC_DATA_HANDSHAKE) s->handshaking = 0;
    }
}

// A zeroed group node of `kind` owning a buffer of bufferBytes for the group's
// total bytes, assembled by channel s; null when either allocation fails
// (logged, nothing kept).
ac_group_node* newGroupNode(acpcb* acp, ac_session* s, uint8_t kind, uint16_t count, size_t bufferBytes,
                            uint64_t total) {
    auto* data = static_cast<uint8_t*>(ac_alloc(acp, bufferBytes));
    auto* n = static_cast<ac_group_node*>(ac_alloc(acp, sizeof(ac_group_node)));
    // Either allocation may have failed alone, so both are given back before returning null.
    if (data == nullptr || n == nullptr) {
        AC_ERROR(acp, "[acp] malloc error");
        ac_release(acp, data);
        ac_release(acp, n);
        return nullptr;
    }
    // Clears the received bits and their count, so no segment counts as present until
    // reportComplete marks it. The gid and section_size also start at zero; addGroup fills them
    // in, while a handshake node leaves them so.
    std::memset(n, 0, sizeof(*n));
    n->data_kind = kind;
    n->section_count = count;
    n->completing_channel = s->session_id;
    n->data = data;
    n->total_len = total;
    return n;
}

// Whether a new group of total bytes may join the queues. Groups that cannot
// be fetched yet wait within kAcMaxQueuedGroups and kAcMaxQueuedBytes; past
// them a group that would only wait as well is refused. The group at the next
// expected gid, when nothing before it holds the stream up, is taken whatever
// waits: it is what makes the waiting groups fetchable, and the channel it
// came on cannot bring it again. Past the bounds that admits one such group
// at a time (the next waits for it to complete).
bool roomToWait(acpcb* acp, const ac_session* s, uint16_t gid, uint64_t total) {
    // This call also brings ready_count up to date, and the test for the next expected group below
    // reads it, so it has to come first.
    const uint32_t groups = ac_unfetchable_groups(acp);
    const uint64_t bytes = ac_unfetchable_bytes(acp);
    if (groups < kAcMaxQueuedGroups && bytes + total <= kAcMaxQueuedBytes) return true;
    // Equal counts mean that each group in recv_queue is complete, so no earlier group is still
    // holding up the stream.
    if (gid == acp->nxt_gid && acp->ready_count == acp->recv_queue_len) return true;
    AC_ERROR(acp,
             "[acp][ac_input]input queue too long session_id:%d datalen:%d recvqlen:%d, ofoqlen:%d, gid:%d "
             "nxt_gid:%d waiting:%u bytes:%llu",
             s->session_id, static_cast<int>(total), static_cast<int>(acp->recv_queue_len),
             static_cast<int>(acp->ofo_queue_len), gid, acp->nxt_gid, groups,
             static_cast<unsigned long long>(bytes));
    return false;
}

// A new group: its buffer, a node in the out-of-order queue, and the segment in
// progress pointing at offset within it.
int addGroup(acpcb* acp, ac_session* s, uint8_t kind, uint16_t gid, uint16_t sid, uint16_t count,
             uint32_t section_size, uint64_t total, uint64_t offset, uint64_t seg_len) {
    // Refusal comes before any allocation or queue change, so a refused group leaves no trace. The
    // error travels back through the frame handler and ends the ac_input call.
    if (!roomToWait(acp, s, gid, total)) return AC_ERR_QUEUE_TOO_LONG;
    // A buffer of at least one byte, so that an empty group has one as well.
    ac_group_node* n = newGroupNode(acp, s, kind, count, total == 0 ? 1 : static_cast<size_t>(total), total);
    if (n == nullptr) return AC_ERR_NO_MEMORY;
    uint8_t* data = n->data;
    // The gid must be set before the node is queued, since the insertion sorts by it.
    n->gid = gid;
    n->section_size = section_size;
    add_recvqueuenode_to_ofo(acp, n);
    // If this is the group at nxt_gid, it moves to recv_queue at once although it is still empty,
    // together with queued groups that follow it without a gap.
    move_ofo2recv(acp);
    // Has to come after queueing: an empty segment is reported complete inside this call, and
    // reportComplete finds the node by searching the queues.
    startSegment(acp, s, data + offset, seg_len, kind, gid, sid);
    return 0;
}

// ---------------------------------------------------------------------------
// Frame headers.

// Bytes the frame header at p needs in all, judged from the n bytes present (a
// larger answer than n means: wait for more); or an error for a type this side
// does not read or a length beyond what the frame may carry.
int headerNeed(acpcb* acp, ac_session* s, const uint8_t* p, uint32_t n) {
    // Needs at least one byte present. The answer can grow as more of the header becomes readable:
    // a handshake in mode 3 with 20 option bytes asks for 6, then kAcHandshakeFixed, then 34.
    // Callers therefore ask again after adding bytes.
    switch (p[0]) {
        case AC_HANDSHAKE: {
            if (n < 6) return 6;
            const unsigned mode = ac_rd16(p + 4) & 3;
            if (mode == 0) return 6;
            if (n < kAcHandshakeFixed) return kAcHandshakeFixed;
            const uint32_t v = ac_rd32(p + 6);
            if (mode == 2) {
                // Leaving the switch leads to the length error below. The limits are tested before
                // a length is added to anything, because the peer can send any 32-bit value and
                // the sum has to fit the returned int.
                if (v > kAcMaxHandshakePayload) break;
                return kAcHandshakeFixed;
            }
            if (v > kAcMaxHandshakeOptions) break;
            // Options count as part of the header, so they are gathered in full before parsing.
            // Handshake payload does not count: it is copied to its own node like any other
            // segment.
            if (mode == 1) return static_cast<int>(kAcHandshakeFixed + v);
            if (n < 14 + v) return static_cast<int>(14 + v);
            if (ac_rd32(p + kAcHandshakeFixed + v) > kAcMaxHandshakePayload) break;
            return static_cast<int>(14 + v);
        }
        case AC_KEEPALIVE:
            return kAcKeepaliveLen;
        case AC_SEGMENT_ACK:
            return kAcAckLen;
        case AC_SEGMENT_SACK:
            if (n < kAcSackFixed) return kAcSackFixed;
            // The block count is one byte, so the frame holds at most 255 blocks, and they are all
            // present before deal_segment_sack runs.
            return static_cast<int>(kAcSackFixed + kAcSackBlockLen * p[4]);
        case AC_SECTION_DATA:
            return kAcSectionHeader;
        case AC_LARGE_DATA:
            return kAcLargeHeader;
        case AC_TINY_DATA:
            return kAcTinyHeader;
        default:
            AC_ERROR(acp,
                     "[acp] ac input deal first seg type error data_len:%d, session_id: %d, gid:%d, sid:%d, "
                     "nxt_gid:%d",
                     static_cast<int>(n), s->session_id, s->group_id, s->segment_id, acp->nxt_gid);
            return AC_ERR_FRAME_TYPE;
    }
    AC_ERROR(acp, "[acp][deal_handshake]handshake length beyond what it may carry, session_id:%d",
             s->session_id);
    return AC_ERR_FRAME_LENGTH;
}

// Features build up with the version: 2 brings acknowledgements, 3 adds multi_channel_upstream and
// 4 adds afr_enable. A later handshake with a lower version can turn ack_enable off again, but
// leaves the other two set.
void parse_handshake_version(acpcb* acp, uint8_t version) {
    AC_TRACE(acp, "[acp][parse_handshake_version]handshake version: %d", version);
    acp->ack_enable = version > 1 ? 1 : 0;
    if (version > 2) acp->multi_channel_upstream = 1;
    if (version > 3) acp->afr_enable = 1;
}

// Reads every option of the block, in any order; only the first block a
// control block receives counts.
int parse_handshake_tlv(acpcb* acp, const uint8_t* p, uint32_t len) {
    // A first pass checks the whole block before anything is stored, so a malformed option changes
    // no state. Each option has a type byte, a 16-bit length and its value. Fewer than 3 bytes
    // left is tested first, which keeps the second subtraction from wrapping. With len 7 and a
    // value of 4 bytes, 7 - 3 is not below 4, so the option fits exactly.
    for (uint32_t off = 0; off < len;) {
        if (len - off < 3 || len - off - 3 < ac_rd16(p + off + 1)) {
            AC_ERROR(acp, "[acp][parse_handshake_tlv]option passes the end of its block, offset:%d len:%d",
                     static_cast<int>(off), static_cast<int>(len));
            return AC_ERR_FRAME_LENGTH;
        }
        off += 3u + ac_rd16(p + off + 1);
    }
    // A repeated block is checked but not applied. Setting nxt_gid again in the middle of the
    // stream would break its tie to the groups already queued.
    if (acp->options_parsed) return 0;
    acp->options_parsed = 1;
    for (uint32_t off = 0; off < len;) {
        const uint8_t type = p[off];
        const uint16_t vlen = ac_rd16(p + off + 1);
        const uint8_t* v = p + off + 3;
        if (type == AC_OPT_USER_ID) {
            // The field holds kAcUserIdMax bytes; a longer id is cut.
            const uint16_t n = vlen > kAcUserIdMax ? kAcUserIdMax : vlen;
            if (n != 0) std::memcpy(acp->userId, v, n);
            acp->userId_len = n;
        } else if (type == AC_OPT_INIT_GROUP_ID && vlen == 2) {
            // The length test matters because two bytes are read here; an option of this type with
            // another length is passed over like an unknown type.
            const uint16_t gid = ac_rd16(v);
            acp->peer_init_gid = gid;
            acp->nxt_gid = gid;
            // The peer's first group may be anywhere in 0..65535: nothing
            // before it has been delivered, so the finish point starts there.
            acp->frame.finish_gid = gid;
            // The acknowledgement point is the group before the first expected one. The cast
            // wraps, so an initial gid of 0 gives 65535.
            acp->ack.gid = static_cast<uint16_t>(gid - 1);
            acp->ack.sid = 0;
            AC_TRACE(acp, "[acp][parse_handshake_tlv]next_gid = init_group_id :%d, init ack id: %d", gid,
                     acp->ack.gid);
        }
        off += 3u + vlen;
    }
    return 0;
}

int addnode_control_recvqueue(acpcb* acp, ac_session* s, uint32_t payload_len) {
    AC_TRACE(acp, "[acp][addnode_control_recvqueue]into addnode_control_recvqueue");
    // Without payload the handshake is over with its header. Otherwise handshaking stays set until
    // into_quick_path has copied the last payload byte.
    if (payload_len == 0) {
        s->handshaking = 0;
        return 0;
    }
    AC_TRACE(acp, "[acp][addnode_control_recvqueue]into init_control_session_info");
    ac_group_node* n = newGroupNode(acp, s, AC_DATA_HANDSHAKE, 1, payload_len, payload_len);
    if (n == nullptr) return AC_ERR_NO_MEMORY;
    AC_TRACE(acp, "[acp][create_node_to_control_recvqueue]into create_node_to_control_recvqueue");
    // Goes before startSegment, as reportComplete looks for the node at the end of this queue.
    // From here on the queue holds the node and its buffer.
    ac_list_append(&s->control_queue, &n->link);
    startSegment(acp, s, n->data, payload_len, AC_DATA_HANDSHAKE, 0, 1);
    return 0;
}

// The lengths read again here were already checked by headerNeed, and the options are present in
// full. On success the result is the header length, with any payload left for the next round of
// ac_input.
int dealHandshake(acpcb* acp, ac_session* s, const uint8_t* p, uint32_t hlen, bool* drop_rest) {
    AC_TRACE(acp, "[acp][deal_handshake]into deal_handshake %d", static_cast<int>(hlen));
    s->handshaking = 1;
    parse_handshake_version(acp, p[1]);
    const unsigned mode = ac_rd16(p + 4) & 3;
    int r = 0;
    switch (mode) {
        case 0:
            *drop_rest = true;
            // With drop_rest set, ac_input ignores whatever follows this header in the same input,
            // yet still returns the full input length.
            return static_cast<int>(hlen);
        case 1: {
            AC_TRACE(acp, "[acp][deal_single_handshake_tlv]into deal_single_handshake_tlv %d",
                     static_cast<int>(hlen));
            const uint32_t optLen = ac_rd32(p + 6);
            AC_TRACE(acp, "[acp][deal_single_handshake_tlv]tlvlen %d", static_cast<int>(optLen));
            r = parse_handshake_tlv(acp, p + kAcHandshakeFixed, optLen);
            if (r < 0) return r;
            s->handshaking = 0;
            break;
        }
        case 2: {
            AC_TRACE(acp, "[acp] into deal_single_handshake_payload %d", static_cast<int>(hlen));
            const uint32_t payloadLen = ac_rd32(p + 6);
            AC_TRACE(acp, "[acp] payloadlen %d", static_cast<int>(payloadLen));
            r = addnode_control_recvqueue(acp, s, payloadLen);
            break;
        }
        default: {
            AC_TRACE(acp, "[acp][deal_handshake_tlv]into deal_handshake_tlv %d", static_cast<int>(hlen));
            const uint32_t optLen = ac_rd32(p + 6);
            AC_TRACE(acp, "[acp][deal_handshake_tlv]tlvlen %d", static_cast<int>(optLen));
            r = parse_handshake_tlv(acp, p + kAcHandshakeFixed, optLen);
            if (r < 0) return r;
            AC_TRACE(acp, "[acp][into_real_handshake_deal]into real handkshake deal");
            // The payload length sits directly behind the options, so its place depends on optLen.
            const uint32_t payloadLen = ac_rd32(p + kAcHandshakeFixed + optLen);
            AC_TRACE(acp, "[acp][into_real_handshake_deal]payloadlen %d", static_cast<int>(payloadLen));
            r = addnode_control_recvqueue(acp, s, payloadLen);
            break;
        }
    }
    return r < 0 ? r : static_cast<int>(hlen);
}

// The top bit of the flags tells pong from ping and the low seven are the packet id, so 0x85 is a
// pong with id 5. A ping is answered with the same id and time stamp, which lets its sender work
// out the round trip without storing when it was sent.
int deal_keepalive_data(acpcb* acp, ac_session* s, const uint8_t* p) {
    const uint8_t flags = p[1];
    const uint8_t id = flags & 0x7F;
    const uint32_t ts = ac_rd32(p + 4);
    const bool pong = (flags & 0x80) != 0;
    AC_TRACE(acp, "[acp] into deal_keepalive_data %llu", static_cast<unsigned long long>(kAcKeepaliveLen));
    AC_TRACE(acp, "[acp] get keepalive packet id %d", id);
    // The header's other two fields: the pong bit and the sender's channel id.
    AC_TRACE(acp, "[acp] hdr->flag333 %u", pong ? 1u : 0u);
    AC_TRACE(acp, "[acp] hdr->flag444 %u", static_cast<unsigned>(ac_rd16(p + 2)));
    if (pong)
        AC_TRACE(acp, "[acp] get keepalive type pong");
    else
        AC_TRACE(acp, "[acp] get keepalive type ping");
    AC_TRACE(acp, "[acp] get keepalive send time stamp %d", static_cast<int>(ts));
    if (!pong) {
        AC_TRACE(acp, "into into_keepalive_ping_deal");
        uint8_t* pong = nullptr;
        if (form_ac_keepalive_pong(acp, s->session_id, id, ts, &pong) < 0) return AC_ERR_PONG_BUILD;
        // The pong is released right after this call, so the output callback must have finished
        // with the buffer when it returns. Without a callback the ping fails with AC_ERR_PARAM.
        int r = acp->output != nullptr ? acp->output(acp->user, s->session_id, pong, kAcKeepaliveLen)
                                       : AC_ERR_PARAM;
        ac_release(acp, pong);
        if (r < 0) return r;
        // A short write counts as a failure, since the unsent remainder of the pong is not kept
        // for later.
        if (r != static_cast<int>(kAcKeepaliveLen)) return AC_ERR_PONG_WRITE;
        return kAcKeepaliveLen;
    }
    AC_TRACE(acp, "into into_keepalive_pong_deal");
    const int64_t now = ac_now_ms(acp);
    AC_TRACE(acp, "get now timestamp: %d", static_cast<int>(now));
    // Subtracting in unsigned 32-bit arithmetic stays right when the millisecond clock wraps
    // between ping and pong: a time stamp of 0xFFFFFFFB and a current time of 5 give 10. The outer
    // cast keeps the low 16 bits.
    const uint16_t rtt = static_cast<uint16_t>(static_cast<uint32_t>(now) - ts);
    s->keepalive_rtt = rtt;
    AC_TRACE(acp, "[No.%d]update rtt: %d", s->session_id, rtt);
    if (acp->keepalive_rtt != nullptr) acp->keepalive_rtt(acp->user, s->session_id, rtt);
    return kAcKeepaliveLen;
}

int deal_segment_ack(acpcb* acp, ac_session* s, const uint8_t* p) {
    AC_TRACE(acp, "[acp] into deal_segment_ack %d", static_cast<int>(kAcAckLen));
    AC_TRACE(acp, "[acp] into_real_segment_ack_deal");
    // In an acknowledgement the second byte is the sid, where data frames have their flags.
    const uint8_t sid = p[1];
    const uint16_t gid = ac_rd16(p + 2);
    AC_TRACE(acp, "[acp] recv ack sid: %d", sid);
    AC_TRACE(acp, "[acp] recv ack gid: %d", gid);
    deal_segment_ack_send(acp, s, gid, sid);
    return kAcAckLen;
}

int deal_segment_sack(acpcb* acp, const uint8_t* p, uint32_t hlen) {
    AC_TRACE(acp, "[acp] into deal_segment_sack %d", static_cast<int>(hlen));
    const unsigned count = p[4];
    AC_TRACE(acp, "[acp] into_segment_ack_block_count %d", count);
    AC_TRACE(acp, "[acp] sack block_count:%d", count);
    AC_TRACE(acp, "[acp] into_real_segment_sack_deal");
    // Sized for the largest value the one-byte count can hold, so the loop cannot run past it.
    // Each block is four 16-bit fields in wire order.
    ac_sack_block_info blocks[255];
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* b = p + kAcSackFixed + kAcSackBlockLen * i;
        blocks[i] = {ac_rd16(b), ac_rd16(b + 2), ac_rd16(b + 4), ac_rd16(b + 6)};
    }
    deal_segment_sack_send(acp, ac_rd16(p + 2), blocks, count);
    return static_cast<int>(hlen);
}

int deal_section_data(acpcb* acp, ac_session* s, const uint8_t* p) {
    AC_TRACE(acp, "[acp] into deal_section_data %d", static_cast<int>(kAcSectionHeader));
    AC_TRACE(acp, "[acp] into_real_section_data_deal");
    const uint8_t flags = p[1];
    const uint16_t gid = ac_rd16(p + 2);
    const uint8_t c = p[4];
    const uint8_t sid = p[5];
    const uint16_t lastLen = ac_rd16(p + 6);
    const uint8_t kind = sectionKind(flags);
    // The low two flag bits choose a section size of 16384, 32768, 49152 or 65536 bytes.
    const uint32_t size = ((flags & 3u) + 1) * 16384;
    AC_TRACE(acp, "[acp] get section_data_gid %d", gid);
    AC_TRACE(acp, "[acp] get section_data_sid %d", sid);
    AC_TRACE(acp, "[acp] get section_data_scount %d", c);
    AC_TRACE(acp, "[acp] get section_data_offset %d", lastLen);
    AC_TRACE(acp, "get_section_data_frame_type %d", kind);
    // The position bits say how many bytes follow the header.
    const uint8_t position = flags & 0x0C;
    // c is the sid of the last section, not the number of sections. The last one carries lastLen
    // bytes and the others a full size.
    const uint64_t expected = sid == c ? lastLen : size;
    uint64_t wireLen;
    bool bad = false;
    switch (position) {
        case 0x04:
            AC_TRACE(acp, "[acp] section type first!");
            wireLen = size;
            break;
        case 0x00:
            AC_TRACE(acp, "[acp] section type middle!");
            wireLen = size;
            break;
        case 0x08:
            AC_TRACE(acp, "[acp] section type last!");
            wireLen = lastLen;
            break;
        // Both position bits set has no meaning here, so the payload length is taken from the sid
        // instead, which still allows the section to be skipped.
        default:
            AC_ERROR(acp, "[acp] get section type error");
            wireLen = expected;
            bad = true;
            break;
    }
    AC_TRACE(acp, "[acp] get section_size %d", static_cast<int>(size));
    // With c 2, a size of 16384 and lastLen 100, the total is 2 * 16384 + 100 = 32868. Section 2
    // then starts at 32768 and ends exactly at the end of the buffer.
    const uint64_t total = lastLen + static_cast<uint64_t>(c) * size;
    // Rejects a sid past the last section and position bits that disagree with the sid about the
    // length. Either could make the copy run beyond the group's buffer.
    if (bad || sid > c || wireLen != expected) {
        badSegment(acp, s, "section", wireLen, kind, gid, sid);
        return kAcSectionHeader;
    }

    ac_group_node* n = nullptr;
    const Found f = findnode(acp, gid, &n);
    if (f == Found::kNode) {
        AC_TRACE(acp, "[acp] into_has_section_create");
        // The buffer was sized by whichever frame of the group came first, so a later section must
        // describe the same group or its offset could fall outside. The section size is not
        // compared for a group of one section: it affects neither total nor offset there, and a
        // node made by a large or tiny frame stores 0.
        if (n->data_kind != kind || n->section_count != c + 1u || n->total_len != total ||
            (n->section_count > 1 && n->section_size != size)) {
            badSegment(acp, s, "section", wireLen, kind, gid, sid);
        } else if (ac_node_complete(n) || ac_node_has_sid(n, sid)) {
            AC_TRACE(acp, "[acp] into into_repeat_data");
            skipSegment(s, wireLen, kind, gid, sid);
        } else {
            AC_TRACE(acp, "[acp] into_not_repeat_data");
            if (n->data == nullptr) {
                AC_ERROR(acp,
                         "[acp][into_not_repeat_data]current_node data is null, g_id:%d, s_id:%d, "
                         "data_len:%d, s_len:%d",
                         gid, sid, static_cast<int>(total), static_cast<int>(wireLen));
                return AC_ERR_NO_MEMORY;
            }
            // The sid alone fixes the place in the buffer, so sections can arrive in any order and
            // over different channels.
            startSegment(acp, s, n->data + static_cast<uint64_t>(sid) * size, wireLen, kind, gid, sid);
        }
        return kAcSectionHeader;
    }
    if (f == Found::kDelivered) {
        AC_TRACE(acp, "[acp] into into_repeat_data");
        skipSegment(s, wireLen, kind, gid, sid);
        return kAcSectionHeader;
    }
    AC_TRACE(acp, "[acp] into_no_section_create gid: %d sid: %d ", gid, sid);
    AC_TRACE(acp, "[acp] frame_total_len: %d", static_cast<int>(total));
    // Checked for new groups only, because a section that matched an existing node has the same
    // total as one that already passed.
    if (total > kAcMaxGroupLength) {
        AC_ERROR(acp, "[acp] group too long, session_id:%d gid:%d len:%llu", s->session_id, gid,
                 static_cast<unsigned long long>(total));
        return AC_ERR_FRAME_LENGTH;
    }
    AC_TRACE(acp, "[acp] section len:%d", static_cast<int>(wireLen));
    AC_TRACE(acp, "[acp] into add_node_to_recvqueue");
    // c + 1 can reach 256, which is why the count is passed as 16 bits although c is a single
    // byte.
    int r = addGroup(acp, s, kind, gid, sid, static_cast<uint16_t>(c + 1u), size, total,
                     static_cast<uint64_t>(sid) * size, wireLen);
    return r < 0 ? r : static_cast<int>(kAcSectionHeader);
}

// Large and tiny frames: a whole group in one segment, sid 0.
int dealWholeGroup(acpcb* acp, ac_session* s, uint8_t kind, uint16_t gid, uint64_t len, bool large,
                   uint32_t hlen) {
    // A large frame brings a 64-bit length from the peer, so it is limited here before it can size
    // an allocation or a segment.
    if (len > kAcMaxGroupLength) {
        AC_ERROR(acp, "[acp] group too long, session_id:%d gid:%d len:%llu", s->session_id, gid,
                 static_cast<unsigned long long>(len));
        return AC_ERR_FRAME_LENGTH;
    }
    ac_group_node* n = nullptr;
    const Found f = findnode(acp, gid, &n);
    if (f == Found::kNode) {
        if (large)
            AC_TRACE(acp, "[acp] into into_has_large_create ");
        else
            AC_TRACE(acp, "[acp] into_has_tiny_create");
        // A group that began as sections is accepted here too if it has one section and the same
        // kind and length.
        if (n->data_kind != kind || n->section_count != 1 || n->total_len != len) {
            badSegment(acp, s, large ? "large data" : "tiny data", len, kind, gid, 0);
        } else if (ac_node_complete(n)) {
            if (large)
                AC_TRACE(acp, "into large repeat data %lld", static_cast<long long>(len));
            else
                AC_TRACE(acp, "[acp] into tiny repeat data %d", static_cast<int>(len));
            skipSegment(s, len, kind, gid, 0);
        } else {
            if (large) {
                AC_TRACE(acp, "into large not repeat data %lld", static_cast<long long>(len));
            } else {
                AC_TRACE(acp, "[acp] into tiny not repeat data %d", static_cast<int>(len));
                AC_TRACE(acp, "[acp] tiny data gid:%d, sid:%d", gid, 0);
            }
            // Starts at the front of the buffer even if another channel is part way through the
            // same group, because partial progress is not recorded in the node. Both write the
            // same range, and the first to finish marks the segment.
            startSegment(acp, s, n->data, len, kind, gid, 0);
        }
        return static_cast<int>(hlen);
    }
    if (f == Found::kDelivered) {
        skipSegment(s, len, kind, gid, 0);
        return static_cast<int>(hlen);
    }
    if (large) {
        AC_TRACE(acp, "[acp] no current log find %d ", gid);
        AC_TRACE(acp, "[acp] frame_total_len: %d", static_cast<int>(len));
        AC_TRACE(acp, "into add_large_node_to_recvqueue");
    } else {
        AC_TRACE(acp, "[acp] into_no_tiny_create ");
        AC_TRACE(acp, "[acp] into add_tiny_node_to_recvqueue");
    }
    // One segment at offset 0 that fills the group, with section_size 0 as there are no sections
    // to place.
    int r = addGroup(acp, s, kind, gid, 0, 1, 0, len, 0, len);
    return r < 0 ? r : static_cast<int>(hlen);
}

int deal_large_data(acpcb* acp, ac_session* s, const uint8_t* p) {
    AC_TRACE(acp, "[acp] into deal_large_data %llu", static_cast<unsigned long long>(kAcLargeHeader));
    const uint16_t gid = ac_rd16(p + 2);
    const uint64_t len = ac_rd64(p + 4);
    AC_TRACE(acp, "into real_large_data_deal %lld", static_cast<long long>(kAcLargeHeader));
    AC_TRACE(acp, "get large_data_gid %d", gid);
    const uint8_t kind = largeKind(acp, p[1]);
    AC_TRACE(acp, "get large_data_frame_type %d", kind);
    AC_TRACE(acp, "get large_data_data_len %d", static_cast<int>(len));
    return dealWholeGroup(acp, s, kind, gid, len, true, kAcLargeHeader);
}

int deal_tiny_data(acpcb* acp, ac_session* s, const uint8_t* p) {
    AC_TRACE(acp, "[acp] into deal_tiny_data %d", static_cast<int>(kAcTinyHeader));
    AC_TRACE(acp, "[acp] into real tiny data deal");
    const uint16_t gid = ac_rd16(p + 2);
    // The length field has 16 bits, so a tiny group carries at most 65535 bytes.
    const uint16_t len = ac_rd16(p + 4);
    const uint8_t kind = sectionKind(p[1]);
    AC_TRACE(acp, "[acp] get tiny_data_gid %d", gid);
    AC_TRACE(acp, "get_tiny_data_frame_type %d", kind);
    AC_TRACE(acp, "[acp] get tiny_data_data_len %d", len);
    return dealWholeGroup(acp, s, kind, gid, len, false, kAcTinyHeader);
}

// Handles one complete frame header of hlen bytes; returns hlen or an error.
int dealFrame(acpcb* acp, ac_session* s, const uint8_t* p, uint32_t hlen, bool* drop_rest) {
    switch (p[0]) {
        case AC_HANDSHAKE:
            return dealHandshake(acp, s, p, hlen, drop_rest);
        case AC_KEEPALIVE:
            return deal_keepalive_data(acp, s, p);
        case AC_SEGMENT_ACK:
            return deal_segment_ack(acp, s, p);
        case AC_SEGMENT_SACK:
            return deal_segment_sack(acp, p, hlen);
        case AC_SECTION_DATA:
            return deal_section_data(acp, s, p);
        case AC_LARGE_DATA:
            return deal_large_data(acp, s, p);
        case AC_TINY_DATA:
            return deal_tiny_data(acp, s, p);
        default:
            return AC_ERR_FRAME_TYPE;  // headerNeed refused it already
    }
}

// cap is the full header length known so far, and input_cache_len + len must not exceed it; both
// callers keep to this by adding no more than the header still lacks. It must also fit in 16 bits,
// since the stored capacity and length are uint16_t.
int put_data_into_cache(acpcb* acp, ac_session* s, const uint8_t* data, uint32_t len, uint32_t cap) {
    AC_TRACE(acp, "[acp][put_data_into_cache]into put_data_into_cache %d", static_cast<int>(len));
    if (cap > s->input_cache_cap) {
        // The new buffer is obtained before the old one is released, so a failed allocation leaves
        // the bytes gathered so far in place.
        auto* grown = static_cast<uint8_t*>(ac_alloc(acp, cap));
        if (grown == nullptr) {
            AC_ERROR(acp, "[acp] malloc error");
            return AC_ERR_NO_MEMORY;
        }
        if (s->input_cache_len != 0) std::memcpy(grown, s->input_cache, s->input_cache_len);
        ac_release(acp, s->input_cache);
        s->input_cache = grown;
        s->input_cache_cap = static_cast<uint16_t>(cap);
    }
    std::memcpy(s->input_cache + s->input_cache_len, data, len);
    s->input_cache_len = static_cast<uint16_t>(s->input_cache_len + len);
    return static_cast<int>(len);
}

// The zero length is what tells into_slow_path that no header is pending and the next one can be
// read directly from the input.
void releaseCache(acpcb* acp, ac_session* s) {
    ac_release(acp, s->input_cache);
    s->input_cache = nullptr;
    s->input_cache_len = 0;
    s->input_cache_cap = 0;
}

int deal_first_seg(acpcb* acp, ac_session* s, const uint8_t* data, uint32_t len, bool* drop_rest) {
    AC_TRACE(acp, "[acp] into deal_first_seg data_len:%d, session_gid:%d session_sid:%d, all_nxt_gid:%d",
             static_cast<int>(len), s->group_id, s->segment_id, acp->nxt_gid);
    const int need = headerNeed(acp, s, data, len);
    if (need < 0) return need;
    // An incomplete header is stored whole and the input counts as used up. A complete one is
    // handled in place without a copy, and only its own bytes are taken.
    if (len < static_cast<uint32_t>(need))
        return put_data_into_cache(acp, s, data, len, static_cast<uint32_t>(need));
    return dealFrame(acp, s, data, static_cast<uint32_t>(need), drop_rest);
}

// The channel holds the start of a frame header: complete it from the input
// (taking no more than the header), then handle the header from the cache.
int dealCachedHeader(acpcb* acp, ac_session* s, const uint8_t* data, uint32_t len, bool* drop_rest) {
    uint32_t taken = 0;
    // Repeats because the length needed may grow as bytes are added: for a handshake the mode must
    // be read first, then the option length, then the payload length.
    for (;;) {
        const int need = headerNeed(acp, s, s->input_cache, s->input_cache_len);
        if (need < 0) return need;
        if (s->input_cache_len >= static_cast<uint32_t>(need)) break;
        const uint32_t want = static_cast<uint32_t>(need) - s->input_cache_len;
        // Never takes more than the header lacks, as the bytes behind it are payload or the next
        // frame and must stay in the input.
        const uint32_t take = want < len - taken ? want : len - taken;
        int r = put_data_into_cache(acp, s, data + taken, take, static_cast<uint32_t>(need));
        if (r < 0) return r;
        taken += take;
        if (take < want) return static_cast<int>(taken);  // input used up
    }
    int r = dealFrame(acp, s, s->input_cache, s->input_cache_len, drop_rest);
    if (r < 0) return r;
    // The handler reads the header from the cache itself, so the cache can be given back only
    // after dealFrame has returned.
    releaseCache(acp, s);
    return static_cast<int>(taken);
}

int into_quick_path(acpcb* acp, ac_session* s, const uint8_t* data, uint32_t len) {
    AC_TRACE(
        acp,
        "[acp][into_quick_path]s_info->group_id: %d,  acp->frame.finish_gid: %d, s_info->handshaking: %d, "
        "data_len",
        s->group_id, acp->frame.finish_gid, s->handshaking);
    // A data segment of a group delivered or dropped meanwhile is skipped (its
    // buffer is gone; the targets into it are also cleared when it leaves).
    const bool fake = s->data_kind != AC_DATA_HANDSHAKE && ac_gid_before(s->group_id, acp->frame.finish_gid);
    // The fake test leaves out handshake payload because it is filed under group 0, which is not a
    // real gid and must not be compared with finish_gid. An input of exactly remain_len bytes goes
    // to the branch below, so the segment completes in this call.
    if (len < s->remain_len) {
        if (fake) {
            AC_TRACE(acp, "[acp][into_fake_quick_no_enough_data]add data smaller than remain_len. %d %d",
                     static_cast<int>(len), static_cast<int>(s->remain_len));
        } else {
            AC_TRACE(acp, "[acp][into_quick_no_enough_data]add data smaller than remain_len. %d %d",
                     static_cast<int>(len), static_cast<int>(s->remain_len));
            std::memcpy(s->copy_target, data, len);
        }
        // Moves on for a skipped segment as well, keeping target and remain_len in step; the
        // pointer is not written through in that case.
        s->copy_target += len;
        s->remain_len -= len;
        return static_cast<int>(len);
    }
    // The narrowing loses nothing: remain_len is no larger than len here, and len has 32 bits.
    const uint32_t take = static_cast<uint32_t>(s->remain_len);
    if (fake) {
        AC_TRACE(acp, "[acp][into_fake_quick_enough_data]add data larger than remain_len. %d %d",
                 static_cast<int>(len), static_cast<int>(s->remain_len));
    } else {
        AC_TRACE(acp, "[acp][into_quick_enough_data]add data larger than remain_len. %d %d",
                 static_cast<int>(len), static_cast<int>(s->remain_len));
        if (take != 0) std::memcpy(s->copy_target, data, take);
    }
    reportComplete(acp, s);
    clearSegment(s);
    // The last payload byte ends the handshake that dealHandshake began.
    if (!fake && s->handshaking) {
        AC_TRACE(acp, "[acp][into_quick_enough_data][No.%d]change handshaking to false", s->session_id);
        s->handshaking = 0;
    }
    return static_cast<int>(take);
}

int into_slow_path(acpcb* acp, ac_session* s, const uint8_t* data, uint32_t len, bool* drop_rest) {
    AC_TRACE(acp, "[acp][into_slow_path]data_len: %d", static_cast<int>(len));
    // Skipping may span several inputs. With 1000 bytes left, an input of 300 leaves 700; a
    // following input of 900 gives up 700, and its last 200 bytes are read as the next header in
    // another round of ac_input. Skipped segments do not reach reportComplete.
    if (s->remain_len != 0) {
        AC_TRACE(acp, "[acp][into_slow_path]data alreay exsit %d %d", static_cast<int>(len),
                 static_cast<int>(s->remain_len));
        if (len < s->remain_len) {
            AC_TRACE(acp, "[acp] repeatdata smaller than remain_len. %d %d", static_cast<int>(len),
                     static_cast<int>(s->remain_len));
            s->remain_len -= len;
            return static_cast<int>(len);
        }
        const uint32_t take = static_cast<uint32_t>(s->remain_len);
        s->remain_len = 0;
        return static_cast<int>(take);
    }
    AC_TRACE(acp, "[acp][into_first_seg_deal] no add addr && no remain len. into first seg deal pre step");
    if (s->input_cache_len == 0) {
        AC_TRACE(acp, "[acp] input cache clean, just go to first seg deal");
        return deal_first_seg(acp, s, data, len, drop_rest);
    }
    AC_TRACE(acp, "[acp] input cache not clean, cat after input cache");
    return dealCachedHeader(acp, s, data, len, drop_rest);
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue bookkeeping shared with delivery.

void move_ofo2recv(acpcb* acp) {
    AC_TRACE(acp, "[acp] into move_ofo2recv");
    for (;;) {
        ac_group_node* n = ac_first<ac_group_node>(&acp->ofo_queue);
        if (n == nullptr) return;
        if (ac_gid_before(n->gid, acp->nxt_gid)) {
            AC_TRACE(acp, "move_ofo2recv return -1: %d %d", n->gid, acp->nxt_gid);
            return;
        }
        if (n->gid != acp->nxt_gid) {
            AC_TRACE(acp, "move_ofo2recv return 0: %d %d", n->gid, acp->nxt_gid);
            return;
        }
        // The node has a single link for both queues, so it must leave one before it joins the
        // other.
        ac_list_unlink(&n->link);
        acp->ofo_queue_len--;
        ac_list_append(&acp->recv_queue, &n->link);
        acp->recv_queue_len++;
        // The cast lets the sequence wrap, so 65535 is followed by 0.
        acp->nxt_gid = static_cast<uint16_t>(n->gid + 1);
        AC_TRACE(acp, "[acp] now nxt gid: %d", acp->nxt_gid);
    }
}

namespace {

// A group leaving the queues (delivered or dropped) takes its buffer with it:
// a channel still copying a segment into it skips the rest of that segment.
void detachWriters(acpcb* acp, ac_group_node* n) {
    // A matching gid is not enough on its own, so the target address must also lie in this group's
    // buffer before a channel is cut off.
    const auto begin = reinterpret_cast<uintptr_t>(n->data);
    const uintptr_t end = begin + n->total_len;
    for (ac_list_head* h = acp->sessions.next; h != &acp->sessions; h = h->next) {
        ac_session* s = ac_entry<ac_session>(h);
        const auto target = reinterpret_cast<uintptr_t>(s->copy_target);
        if (s->copy_target == nullptr || s->data_kind == AC_DATA_HANDSHAKE || s->group_id != n->gid ||
            target < begin || target > end)
            continue;
        // remain_len is left as it is: with the target gone, into_slow_path uses it to discard the
        // rest of the segment and find the next header.
        s->copy_target = nullptr;
        acp->late_segments++;
    }
}

}  // namespace

// Takes the node out of the accounting but does not free it, so the node and its buffer remain for
// the caller to deal with. nxt_gid does not change, and later segments of the group are therefore
// found to be delivered.
void ac_recv_queue_remove(acpcb* acp, ac_group_node* n) {
    ac_list_unlink(&n->link);
    acp->recv_queue_len--;
    acp->queued_bytes -= n->total_len;
    // The cached run of complete groups may start with or end at the node just removed, so it is
    // dropped. ac_unfetchable_groups counts it again from the head of the queue.
    acp->ready_count = 0;
    acp->ready_bytes = 0;
    acp->ready_tail = nullptr;
    detachWriters(acp, n);
}

// The ready counters describe recv_queue alone, so they stay valid when a group leaves this queue.
void ac_ofo_queue_remove(acpcb* acp, ac_group_node* n) {
    ac_list_unlink(&n->link);
    acp->ofo_queue_len--;
    acp->queued_bytes -= n->total_len;
    detachWriters(acp, n);
}

// A group can be fetched only if it and the groups ahead of it in recv_queue are complete. With 5
// and 6 complete, 7 unfinished, 8 complete and 10 in ofo_queue, two are ready and three are not: 8
// waits behind 7. The walk resumes after ready_tail, so repeated calls do not go over the ready
// groups again.
uint32_t ac_unfetchable_groups(acpcb* acp) {
    ac_list_head* h = acp->ready_tail != nullptr ? acp->ready_tail->link.next : acp->recv_queue.next;
    for (; h != &acp->recv_queue; h = h->next) {
        ac_group_node* n = ac_entry<ac_group_node>(h);
        if (!ac_node_complete(n)) break;
        acp->ready_tail = n;
        acp->ready_count++;
        acp->ready_bytes += n->total_len;
    }
    return acp->recv_queue_len + acp->ofo_queue_len - acp->ready_count;
}

int ac_input(acpcb* acp, uint16_t session_id, const uint8_t* data, uint32_t len) {
    AC_DCHECK_DRIVER(acp);
    if (acp != nullptr)
        AC_TRACE(acp, "[acp][ac_input]sessionid: %d, data_len: %d, recvqueue_len: %d, ofoqueue_len: %d",
                 session_id, static_cast<int>(len), static_cast<int>(acp->recv_queue_len),
                 static_cast<int>(acp->ofo_queue_len));
    // Tested before the pointers, so an empty input returns 0 even when data is null.
    if (len == 0) return 0;
    if (data == nullptr || acp == nullptr || len > kAcMaxInput) {
        AC_ERROR(acp, "[acp][ac_input]input parameter error session_id:%d datalen:%d", session_id,
                 static_cast<int>(len));
        return AC_ERR_PARAM;
    }
    uint32_t pos = 0;
    while (pos < len) {
        // The queue bounds are checked where a new group would begin to wait
        // (roomToWait): every other frame, and the rest of a segment under
        // way, is always taken.
        ac_session* s = ac_find_session(acp, session_id);
        // The session is looked up again for each piece, since handling a frame can run the
        // caller's callbacks. If the channel is no longer found, the rest of the input ends with
        // this error.
        if (s == nullptr) {
            AC_ERROR(acp, "[acp][ac_input]can not find session session_id:%d, datalen:%d", session_id,
                     static_cast<int>(len - pos));
            return AC_ERR_NO_SESSION;
        }
        bool dropRest = false;
        // copy_target has to be tested anew in each round, because a header handled in the
        // previous round may have just started a segment.
        const int r = s->copy_target != nullptr ? into_quick_path(acp, s, data + pos, len - pos)
                                                : into_slow_path(acp, s, data + pos, len - pos, &dropRest);
        // Pieces handled before the failing one keep their effect, and the return value does not
        // say how far the input got.
        if (r < 0) return r;
        pos += static_cast<uint32_t>(r);
        if (dropRest) break;
    }
    // The whole length is reported as taken, including bytes dropped after a handshake of mode 0
    // and bytes held in the header cache.
    return static_cast<int>(len);
}
