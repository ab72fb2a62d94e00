/*
 * Builds the protocol's outgoing frames and headers. Each builder works out the full length, gets
 * one buffer from allocFrame, writes the fields at their fixed offsets and returns the length,
 * leaving the buffer to the caller. The handshake is the one frame with a varying set of options,
 * which putOption writes one after another. The large, tiny and stream data builders make only the
 * header, so the payload need not be copied here. Ping and control frames also advance a counter
 * in the block, and only once their buffer exists, so a failed allocation uses up no number.
 */
#include "brisel-sdk/session/acp/ac_frame.h"

#include "brisel-sdk/common/byte_order.h"
#include "brisel-sdk/session/acp/ac_internal.h"

#include <cstring>

namespace {

// Stores the result in *out even when it is null, so a builder only has to return its error code.
// Both acp and out must be valid here; builders that accept a null out check it first.
uint8_t* allocFrame(acpcb* acp, size_t len, uint8_t** out) {
    auto* p = static_cast<uint8_t*>(ac_alloc(acp, len));
    *out = p;
    if (p == nullptr) AC_ERROR(acp, "[acp] malloc error");
    return p;
}

// Writes type, 16-bit length and value, 3 + len bytes in all, and returns the position after them
// so that calls can be chained. The caller must have counted that room beforehand.
uint8_t* putOption(uint8_t* p, uint8_t type, const uint8_t* value, uint16_t len) {
    brisel::putUint8(p, type);
    brisel::putUint16(p + 1, len);
    if (len != 0) std::memcpy(p + 3, value, len);
    return p + 3 + len;
}

}  // namespace

// Works in two passes, first adding up the options and then writing them. The conditions of both
// passes must stay the same: an option written but not counted would run past the buffer, and one
// counted but not written would leave undefined bytes in the frame.
int form_ac_handshake_header(acpcb* acp, uint16_t session_id, const uint8_t* payload, uint32_t payload_len,
                             uint8_t** out) {
    // Cleared before any check, so that every refusal below leaves the caller with null instead of
    // an old pointer.
    if (out != nullptr) *out = nullptr;
    if (acp == nullptr || out == nullptr || session_id == 0 || (payload_len != 0 && payload == nullptr) ||
        payload_len > kAcMaxHandshakePayload) {
        AC_ERROR(acp, "[acp] para_validity");
        return AC_ERR_PARAM;
    }
    ac_session* s = ac_find_session(acp, session_id);
    if (s == nullptr) return AC_ERR_NO_SESSION;

    uint32_t optLen = 3 + 2;  // option 2 is always there
    if (acp->userId_len != 0) optLen += 3 + acp->userId_len;
    if (s->session_time != 0) optLen += 3 + 4;
    if (s->session_type != 0) optLen += 3 + 1;
    const bool withPayload = payload_len != 0;
    // The payload and its own 4-byte length follow the option block and are not part of optLen.
    // Options of 39 bytes and a payload of 8 give 10 + 39 + 4 + 8 = 61.
    const size_t total =
        kAcHandshakeFixed + optLen + (withPayload ? 4 + static_cast<size_t>(payload_len) : 0);
    uint8_t* f = allocFrame(acp, total, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;

    brisel::putUint8(f, AC_HANDSHAKE);
    brisel::putUint8(f + 1, kAcProtocolVersion);
    brisel::putUint16(f + 2, session_id);
    brisel::putUint16(f + 4, withPayload ? 3 : 1);
    brisel::putUint32(f + 6, optLen);
    uint8_t* p = f + kAcHandshakeFixed;
    if (acp->userId_len != 0) p = putOption(p, AC_OPT_USER_ID, acp->userId, acp->userId_len);
    if (s->session_time != 0) {
        uint8_t v[4];
        brisel::putUint32(v, s->session_time);
        p = putOption(p, AC_OPT_SESSION_TIME, v, 4);
    }
    if (s->session_type != 0) p = putOption(p, AC_OPT_SESSION_TYPE, &s->session_type, 1);
    // The group id goes last although its option number is 2; each option carries its type, so the
    // order is free of the numbering.
    uint8_t gid[2];
    brisel::putUint16(gid, acp->init_gid);
    p = putOption(p, AC_OPT_INIT_GROUP_ID, gid, 2);
    if (withPayload) {
        brisel::putUint32(p, payload_len);
        std::memcpy(p + 4, payload, payload_len);
    }
    return static_cast<int>(total);
}

int form_ac_keepalive_data(acpcb* acp, uint16_t session_id, uint8_t** out) {
    AC_TRACE(acp, "into form_ac_keepalive_data");
    uint8_t* f = allocFrame(acp, kAcKeepaliveLen, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_KEEPALIVE);
    // Seven bits of id; the clear top bit marks a ping. After 127 the id starts again at 0.
    brisel::putUint8(f + 1, acp->ping_counter & 0x7F);
    brisel::putUint16(f + 2, session_id);
    brisel::putUint32(f + 4, static_cast<uint32_t>(ac_now_ms(acp)));
    acp->ping_counter++;
    return kAcKeepaliveLen;
}

// Echoes the ping's id with the top bit set, so 5 becomes 0x85, and writes the timestamp as it was
// passed in. The ping counter is not touched.
int form_ac_keepalive_pong(acpcb* acp, uint16_t session_id, uint8_t packet_id, uint32_t timestamp,
                           uint8_t** out) {
    uint8_t* f = allocFrame(acp, kAcKeepaliveLen, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_KEEPALIVE);
    brisel::putUint8(f + 1, 0x80 | (packet_id & 0x7F));
    brisel::putUint16(f + 2, session_id);
    brisel::putUint32(f + 4, timestamp);
    return kAcKeepaliveLen;
}

int form_ac_segment_ack(acpcb* acp, const ac_ack_info* info, uint8_t** out) {
    uint8_t* f = allocFrame(acp, kAcAckLen, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_SEGMENT_ACK);
    brisel::putUint8(f + 1, info->ack_sid);
    brisel::putUint16(f + 2, info->ack_gid);
    return kAcAckLen;
}

int form_ac_segment_sack(acpcb* acp, const ac_ack_info* info, uint8_t** out) {
    // The count is limited before it sets the length, so the frame size, the count byte and the
    // loop agree. Two blocks give 5 + 2 * 8 = 21 bytes.
    const unsigned n = info->block_count > 3 ? 3 : info->block_count;
    const uint32_t len = kAcSackFixed + kAcSackBlockLen * n;
    uint8_t* f = allocFrame(acp, len, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_SEGMENT_SACK);
    brisel::putUint8(f + 1, info->ack_sid);
    brisel::putUint16(f + 2, info->ack_gid);
    brisel::putUint8(f + 4, static_cast<uint8_t>(n));
    for (unsigned i = 0; i < n; ++i) {
        uint8_t* b = f + kAcSackFixed + kAcSackBlockLen * i;
        brisel::putUint16(b, info->blocks[i].first_gid);
        // Section numbers take two bytes inside a block but only one in the cumulative point.
        brisel::putUint16(b + 2, info->blocks[i].first_sid);
        brisel::putUint16(b + 4, info->blocks[i].last_gid);
        brisel::putUint16(b + 6, info->blocks[i].last_sid);
    }
    return static_cast<int>(len);
}

int form_ac_any_control_data(acpcb* acp, const uint8_t* data, uint32_t len, int frame_type, uint8_t** out) {
    if (out != nullptr) *out = nullptr;
    // The record length has to fit the option's 16-bit field, so 0xFFFF is the longest record
    // accepted.
    if (out == nullptr || len > 0xFFFF || (len != 0 && data == nullptr)) return AC_ERR_PARAM;
    uint8_t* f = allocFrame(acp, kAcControlFixed + len, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_CONTROL_DATA);
    brisel::putUint8(f + 1, 0);
    // The frame carries the value before the increment.
    brisel::putUint16(f + 2, acp->control_seq++);
    // Counts the option's type and length bytes as well as the record: 3 bytes of data give 6.
    brisel::putUint32(f + 4, len + 3);
    brisel::putUint8(f + 8, 1);  // option: frame process information
    brisel::putUint16(f + 9, static_cast<uint16_t>(len));
    if (len != 0) std::memcpy(f + kAcControlFixed, data, len);
    return static_cast<int>(kAcControlFixed + len);
}

int form_ac_large_data(acpcb* acp, uint8_t flags, uint16_t gid, uint64_t len, uint8_t** out) {
    // The cast to int serves the trace only; the header below carries all 64 bits.
    AC_TRACE(acp, "[acp] into form ac_large_data %d %d", gid, static_cast<int>(len));
    uint8_t* f = allocFrame(acp, kAcLargeHeader, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_LARGE_DATA);
    brisel::putUint8(f + 1, flags);
    brisel::putUint16(f + 2, gid);
    brisel::putUint64(f + 4, len);
    AC_TRACE(acp, "[acp] form ac_large_data");
    return kAcLargeHeader;
}

// Writes whatever 16-bit length it is given; choosing between a tiny and a large frame is up to
// the caller.
int form_ac_tiny_data(acpcb* acp, uint8_t flags, uint16_t gid, uint16_t len, uint8_t** out) {
    AC_TRACE(acp, "[acp] into form tiny_data %d %d", gid, len);
    uint8_t* f = allocFrame(acp, kAcTinyHeader, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    brisel::putUint8(f, AC_TINY_DATA);
    brisel::putUint8(f + 1, flags);
    brisel::putUint16(f + 2, gid);
    brisel::putUint16(f + 4, len);
    return kAcTinyHeader;
}

int form_ac_stream_data_header(acpcb* acp, uint32_t len, uint8_t** out) {
    if (out != nullptr) *out = nullptr;
    if (out == nullptr || len > kAcStreamDataMax) return AC_ERR_PARAM;
    uint8_t* f = allocFrame(acp, kAcStreamHeader, out);
    if (f == nullptr) return AC_ERR_NO_MEMORY;
    // A big-endian 32-bit value without its first byte is the 24-bit field: 0x01012C becomes 00 01
    // 01 2C, of which the last three are copied. The check above guarantees that the byte left out
    // is zero.
    uint8_t len32[4];
    brisel::putUint32(len32, len);
    brisel::putUint8(f, AC_STREAM_DATA);
    std::memcpy(f + 1, len32 + 1, 3);
    return kAcStreamHeader;
}
