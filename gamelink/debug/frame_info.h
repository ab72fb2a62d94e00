#pragma once

// The frame timing record of the video path. The rate control makes one per
// received video frame (zeroed), the decode path and the session stamp it,
// and the session closes it once the owner has shown the frame. The
// debuggers read it by pointer and never keep it.
//
// Times are signed milliseconds of the client clock (time_ms) unless a field
// says otherwise; periods are differences of two such times.

#include <cstdint>

struct _frame_info_t {
    int32_t id;      // video stream id
    int32_t codec;   // 1 H.264, 2 H.265
    int32_t width;   // picture size from the video header, pixels
    int32_t height;  //
    int32_t fps;     // session frame rate
    int32_t rc;      // launch mode of the session
    int32_t param;   // launch parameter of the session
    int64_t index;   // frame index within the stream
    int32_t len;     // encoded data length, bytes
    // 0 decoded (or to be decoded), 1 dropped by the client, 2 lost before
    // the client, 3 decode error, 4 and 5 other decoder failures.
    int32_t loss;
    int32_t slice;  // frame type: 1 IDR, 3 other coded types, 0 unknown

    // Server-side stamps from the video header.
    int64_t pts_abs;
    int64_t pts;
    int64_t ets;
    int64_t dts;
    int64_t sts;
    // Client-side stamps.
    int64_t rts;   // receive time
    int64_t rts0;  // record creation time
    int64_t dts0;  // decode begin
    int64_t dts1;  // decode end
    int64_t pts0;  // presentation time

    // Stage periods, filled when the record is closed.
    int64_t pts_ets;
    int64_t ets_dts;
    int64_t dts_sts;
    int64_t rtt;  // the session's round-trip time when the frame was decoded
    int64_t rts_rts0;
    int64_t rts0_dts0;
    int64_t dts0_dts1;
    int64_t dts1_pts0;
    int64_t total;  // rtt / 2 + the eight periods

    int32_t decode_render_mesh;  // decode type of the stream
    int64_t queue_age;           // now minus the oldest queued record's creation, at arrival
    int64_t arrival_interval;    // rts0 minus the previous record's rts0
    int64_t decode_time;         // dts1 minus dts0
    int32_t adapt_frame_rate;    // the adaptive frame-rate proposal for this frame
    uint8_t flags;               // bit 0: arrived in another display refresh interval than the previous frame
};
typedef _frame_info_t frame_info_t;
