#pragma once

// Frames of the stream protocol. They lie end to end on every channel with no
// outer length: byte 0 is the type, the type fixes the header length, and the
// header fixes the payload length. Multi-byte fields are big-endian.
//
// Each builder allocates a new frame with the block's allocate callback, stores
// it in *out and returns its length; the caller gives it back with the block's
// release callback. On allocation failure: AC_ERR_NO_MEMORY and *out null.

#include "brisel-sdk/session/acp/ac_protocol.h"

#include <cstdint>

enum ac_frame_type : uint8_t {
    AC_HANDSHAKE = 0x01,
    AC_KEEPALIVE = 0x02,
    AC_SEGMENT_ACK = 0x04,
    AC_SEGMENT_SACK = 0x05,
    AC_CONTROL_DATA = 0x06,
    AC_SECTION_DATA = 0x81,
    AC_LARGE_DATA = 0x82,
    AC_TINY_DATA = 0x83,
    AC_STREAM_DATA = 0x84,
};

// Header lengths, bytes.
constexpr uint32_t kAcHandshakeFixed = 10;  // up to and including the option block length
constexpr uint32_t kAcKeepaliveLen = 8;
constexpr uint32_t kAcAckLen = 4;
constexpr uint32_t kAcSackFixed = 5;
constexpr uint32_t kAcSackBlockLen = 8;
constexpr uint32_t kAcControlFixed = 11;
constexpr uint32_t kAcSectionHeader = 8;
constexpr uint32_t kAcLargeHeader = 12;
constexpr uint32_t kAcTinyHeader = 6;
constexpr uint32_t kAcStreamHeader = 4;
constexpr uint32_t kAcTinyMax = 0x3FFF;          // longest group sent as a tiny frame
constexpr uint32_t kAcStreamDataMax = 0xFFFFFF;  // 24-bit length of stream data
constexpr uint8_t kAcProtocolVersion = 4;
constexpr uint8_t kAcResentMark = 0x80;
constexpr uint8_t kAcFrameProcessInfoType = 101;  // the session's frame type carried as 0x06

// Handshake options.
enum : uint8_t {
    AC_OPT_USER_ID = 1,
    AC_OPT_INIT_GROUP_ID = 2,
    AC_OPT_SESSION_TIME = 3,
    AC_OPT_SESSION_TYPE = 4,
};

// Handshake request for a registered channel: its user id, session time and
// type, the initial upstream gid, and an optional payload (mode 3; mode 1 without).
// AC_ERR_PARAM for a null block, channel 0, a length without payload bytes or a
// payload longer than kAcMaxHandshakePayload;
// AC_ERR_NO_SESSION for an unregistered channel.
int form_ac_handshake_header(acpcb* acp, uint16_t session_id, const uint8_t* payload, uint32_t payload_len,
                             uint8_t** out);
// Ping with the next packet id (the counter then counts up) and the clock's low 32 bits.
int form_ac_keepalive_data(acpcb* acp, uint16_t session_id, uint8_t** out);
int form_ac_keepalive_pong(acpcb* acp, uint16_t session_id, uint8_t packet_id, uint32_t timestamp,
                           uint8_t** out);
int form_ac_segment_ack(acpcb* acp, const ac_ack_info* info, uint8_t** out);
int form_ac_segment_sack(acpcb* acp, const ac_ack_info* info, uint8_t** out);
// Frame process information (type 0x06); the sequence counter counts up.
// AC_ERR_PARAM when the record does not fit its 16-bit length.
int form_ac_any_control_data(acpcb* acp, const uint8_t* data, uint32_t len, int frame_type, uint8_t** out);
// Headers only.
int form_ac_large_data(acpcb* acp, uint8_t flags, uint16_t gid, uint64_t len, uint8_t** out);
int form_ac_tiny_data(acpcb* acp, uint8_t flags, uint16_t gid, uint16_t len, uint8_t** out);
// AC_ERR_PARAM for a length beyond the 24-bit field.
int form_ac_stream_data_header(acpcb* acp, uint32_t len, uint8_t** out);
