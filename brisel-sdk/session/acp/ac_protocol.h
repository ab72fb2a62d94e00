#pragma once

// The stream core: one control block (`acpcb`) per stream session, plain
// structures and free functions over it, and callbacks supplied by the owner
// for output, memory, clock, logging and reports.
//
// Threads: the core has no locks. Every operation on one control block and
// every callback it makes run on the one thread that drives the block (the
// input/output network thread in this system). Different blocks may be driven
// from different threads: the core keeps no shared mutable state (log lines are
// formatted on the caller's stack). An owner that drives its block from one of
// the network threads names it with `ac_set_driver_thread`; from then on every
// operation that reads or changes the block's protocol state (input, fetching,
// acknowledgement, sending, the channel registry and the statistics) stops a
// debug build when it is called on any other thread. Lifecycle and callback
// setters are not checked: the owner may make and destroy the block elsewhere.
//
// Memory: every buffer and node is taken from the allocate callback and given
// back through the release callback (malloc/free when those are not set). A
// group handed out by `ac_app_recv` or `ac_handshake_recv` belongs to the caller,
// who releases it with the release that matches the allocate callback.
//
// The operations are declared in the headers of their areas: frame builders in
// ac_frame.h, sending in ac_send.h, receiving in ac_recv.h, delivery and
// acknowledgement in ac_deliver.h.

#include <cstddef>
#include <cstdint>

// Result codes of the core. 0 or a count is success.
enum ac_result : int {
    AC_ERR_PARAM = -1,              // null block or data, channel id 0, bad length
    AC_ERR_NO_SESSION = -101,       // the channel is not registered
    AC_ERR_PONG_BUILD = -109,       // the keep-alive pong could not be built
    AC_ERR_QUEUE_TOO_LONG = -110,   // a new group past the bounds of what waits behind a gap
    AC_ERR_FRAME_TYPE = -111,       // unknown or unaccepted frame type
    AC_ERR_FRAME_LENGTH = -112,     // a peer-given length beyond what its frame may carry
    AC_ERR_HANDSHAKE_WRITE = -201,  // short write of a handshake or frame process information
    AC_ERR_SHORT_WRITE = -202,      // short write of any other frame
    AC_ERR_PONG_WRITE = -203,       // short write of a keep-alive pong
    AC_ERR_SEND_QUEUE_FULL = -204,  // the upstream store is full; nothing was written
    AC_ERR_NO_MEMORY = -1001,       // a buffer could not be allocated, or a node to fill has none
    AC_ERR_ACK_SEND = -2002,        // the send-acknowledgement callback failed
    AC_ERR_INFO = -3001,            // statistics asked with a wrong kind, buffer or channel
};

// Log levels of the core's lines.
enum : uint32_t {
    AC_LOG_TRACE = 1,
    AC_LOG_INFO = 2,
    AC_LOG_ERROR = 4,
};

// Limits.
constexpr uint32_t kAcUserIdMax = 32;             // bytes of the user id field; longer ids are cut
constexpr uint32_t kAcMaxInput = 0x6400000;       // bytes one ac_input call may take
constexpr uint64_t kAcMaxGroupLength = 0xA00000;  // the game server's frame limit, bytes
// The handshake header with its option block must fit the channel's input
// cache, whose count is 16 bits: 14 + option block length <= 0xFFFF.
constexpr uint32_t kAcMaxHandshakeOptions = 0xFFFF - 14;
// The handshake payload is one relay-proxy packet: an IPv6 header (28 bytes), a
// text of at most 255 bytes and a payload block of at most 2 + 65535 bytes.
constexpr uint32_t kAcMaxHandshakePayload = 28 + 255 + 2 + 65535;
// Upstream store: frames wait here until the peer acknowledges them. A send
// that would pass either bound fails with AC_ERR_SEND_QUEUE_FULL.
constexpr uint32_t kAcMaxSendQueueFrames = 1024;
constexpr uint64_t kAcMaxSendQueueBytes = 32u * 1024 * 1024;
// Downstream groups that have begun to arrive but cannot be fetched yet, in
// groups and in bytes of their buffers. They came over reliable channels and
// are never sent again, so the bounds follow from what a sender may have
// outstanding: everything past a missing group was sent after it and waits in
// the sender's store (at most kAcMaxSendQueueFrames frames and
// kAcMaxSendQueueBytes bytes in this system) until acknowledged, except the
// few that selective acknowledgements take out of the store early. Four times
// the store is room to spare. Past either bound a new group that would wait
// is refused with AC_ERR_QUEUE_TOO_LONG, never the one that fills the gap.
constexpr uint32_t kAcMaxQueuedGroups = 4 * kAcMaxSendQueueFrames;
constexpr uint64_t kAcMaxQueuedBytes = 4 * kAcMaxSendQueueBytes;

// Data kinds (bits 4-6 of a data frame's flags byte).
enum ac_data_kind : uint8_t {
    AC_DATA_HANDSHAKE = 0,  // handshake payload in a channel's control queue
    AC_DATA_CONTROL = 1,    // delivered in order, never skipped
    AC_DATA_DROP = 2,       // may be skipped (predicted video frames)
    AC_DATA_IDR = 3,        // key frame: everything before it may be dropped
    AC_DATA_UNKNOWN = 4,    // never delivered early
};

// Doubly linked list head; nodes embed one as their first member.
struct ac_list_head {
    ac_list_head* prev;
    ac_list_head* next;
};

// Acknowledgement record passed to the send-acknowledgement callback.
struct ac_sack_block_info {
    uint16_t first_gid;
    uint16_t first_sid;
    uint16_t last_gid;
    uint16_t last_sid;
};

struct ac_ack_info {
    uint16_t ack_gid;
    uint8_t ack_sid;
    ac_sack_block_info blocks[3];  // only the first block_count are meaningful, the rest zero
    uint8_t block_count;
    uint16_t session_id;        // channel on which the newest data section completed
    uint8_t drop;               // a group was delivered by skipping others since the last ack
    uint16_t deliver_interval;  // ms
    uint16_t smooth_interval;   // ms
};

// Statistics snapshot (`ac_global_info`), a fixed 200-byte layout in host order.
#pragma pack(push, 1)
struct ac_global_info {
    uint8_t multi_channel_upstream;  // 0
    uint8_t ack_enable;              // 1
    uint8_t reserved0[6];            // 2
    uint16_t init_gid;               // 8
    uint16_t next_upstream_gid;      // 10
    uint8_t reserved1[4];            // 12
    int64_t first_node_send_ts;      // 16, ms
    uint16_t first_node_gid;         // 24
    uint8_t reserved2[6];            // 26
    uint8_t reserved3[96];           // 32
    uint16_t deliver_interval;       // 128, ms
    uint16_t smooth_interval;        // 130, ms
    uint16_t nxt_gid;                // 132
    uint16_t finish_gid;             // 134
    int64_t last_deliver_ts;         // 136, ms
    int64_t first_deliver_ts;        // 144, ms
    int64_t elapsed;                 // 152, ms
    uint64_t late_sum_50;            // 160, ms
    uint64_t late_sum_100;           // 168, ms
    uint64_t late_sum_200;           // 176, ms
    uint32_t idr_count;              // 184
    uint32_t drop_count;             // 188
    uint32_t late_segments;          // 192
    uint32_t skipped_groups;         // 196, downstream group ids passed over undelivered
};
// Per-channel snapshot (`ac_session_info`); a round trip of 0xFFFF means none measured.
struct ac_session_info {
    uint16_t keepalive_rtt;  // ms
    uint16_t segment_rtt;    // ms
    uint16_t group_id;       // gid of the segment in progress
};
#pragma pack(pop)
static_assert(sizeof(ac_global_info) == 200, "ac_global_info is a fixed 200-byte record");
static_assert(offsetof(ac_global_info, deliver_interval) == 128, "ac_global_info layout");
static_assert(offsetof(ac_global_info, late_segments) == 192, "ac_global_info layout");
static_assert(sizeof(ac_session_info) == 6, "ac_session_info is a fixed 6-byte record");

// Callbacks; each receives the control block's user pointer first.
using ac_output_cb = int (*)(void* user, uint16_t session_id, const uint8_t* data, uint32_t len);
using ac_malloc_cb = void* (*)(void* user, size_t size);
using ac_free_cb = void (*)(void* user, void* ptr);
using ac_log_cb = int (*)(void* user, uint32_t level, const char* text);
using ac_clock_cb = int64_t (*)(void* user);  // milliseconds
using ac_ack_cb = int (*)(void* user, const ac_ack_info* info);
using ac_rtt_cb = void (*)(void* user, uint16_t session_id, uint16_t rtt_ms);
using ac_send_done_cb = void (*)(void* user, const void* record);

// Channel record (`s_info`): one per registered connection.
struct ac_session {
    ac_list_head link;
    uint16_t session_id;
    uint16_t keepalive_rtt;  // ms, 0xFFFF until a pong arrived
    uint16_t segment_rtt;    // ms, 0xFFFF until an acknowledgement arrived
    // Segment in progress: bytes go to copy_target (null: skipped).
    uint8_t* copy_target;
    uint64_t remain_len;
    uint8_t data_kind;
    uint16_t group_id;
    uint16_t segment_id;
    uint8_t session_type;   // handshake option 4 when not 0
    uint32_t session_time;  // handshake option 3 when not 0
    // Bytes of a frame header that arrived incomplete, prefixed to the next input.
    uint8_t* input_cache;
    uint16_t input_cache_len;
    uint16_t input_cache_cap;
    uint8_t handshaking;
    ac_list_head control_queue;  // handshake payload nodes, oldest first
};

// Group node: one per downstream group that has begun to arrive, and one per
// handshake payload in a control queue.
struct ac_group_node {
    ac_list_head link;
    uint8_t data_kind;
    uint16_t gid;
    uint16_t section_count;       // 1..256
    uint32_t section_size;        // bytes of every section but the last; 0 for one-segment groups
    uint16_t completing_channel;  // channel that completed the newest section
    uint16_t received_count;      // sections complete
    uint8_t received[32];         // bitmap of complete sids
    uint8_t* data;                // the group buffer, total_len bytes
    uint64_t total_len;
};

// Send node: one stored upstream frame, kept until the peer acknowledges it.
struct ac_send_node {
    ac_list_head link;
    uint16_t* channels;  // channels the frame has been written to
    uint16_t channel_count;
    uint8_t* frame;  // header and payload
    uint32_t frame_len;
    int64_t first_send_ts;  // ms
    int64_t last_send_ts;   // ms
    uint8_t send_count;     // writes after the first
    uint16_t gid;
};

struct ac_position {
    uint16_t gid;
    uint8_t sid;
};

// Control block. Allocated and zeroed by the owner, then `ac_init`.
struct acpcb {
    uint8_t userId[kAcUserIdMax];
    uint16_t userId_len;
    uint16_t peer_init_gid;
    uint8_t ping_counter;
    uint8_t options_parsed;
    uint16_t last_delivery_channel;
    uint16_t last_data_channel;
    ac_list_head sessions;
    uint16_t deliver_interval;  // ms
    uint16_t smooth_interval;   // ms
    uint16_t nxt_gid;           // lowest downstream gid not yet begun in sequence
    struct {
        uint16_t finish_gid;  // one past the group delivered or dropped last
    } frame;
    int64_t last_deliver_ts;   // ms, -1 before the first timed delivery
    int64_t first_deliver_ts;  // ms
    int64_t elapsed;           // ms
    uint64_t late_sum_50;
    uint64_t late_sum_100;
    uint64_t late_sum_200;
    uint32_t idr_count;
    uint32_t drop_count;
    uint32_t late_segments;
    uint16_t init_gid;      // first upstream gid, sent as handshake option 2
    uint16_t next_up_gid;   // gid of the next stored upstream frame
    int64_t first_node_ts;  // ms, first send time of the oldest stored frame
    uint16_t first_node_gid;
    ac_position ack;  // receive acknowledgement point
    ac_position peer_ack_info;
    uint8_t ack_pending;
    uint8_t drop_flag;
    uint32_t sack_first[3];  // packed positions: gid bits 0-15, sid 16-23, section count 24-31
    uint32_t sack_last[3];
    uint8_t sack_count;
    void* user;
    ac_output_cb output;
    ac_malloc_cb malloc_fn;
    ac_free_cb free_fn;
    ac_log_cb log;
    uint32_t log_level;  // lines below it are not formatted
    ac_clock_cb clock;
    ac_ack_cb send_ack;
    ac_rtt_cb segment_rtt;
    ac_rtt_cb keepalive_rtt;
    ac_send_done_cb send_done;
    ac_list_head ofo_queue;
    ac_list_head recv_queue;
    ac_list_head stream_queue;  // never filled
    ac_list_head send_queue;
    uint8_t ack_enable;
    uint8_t multi_channel_upstream;
    uint8_t afr_enable;
    uint16_t control_seq;

    // Bookkeeping of this implementation.
    uint32_t recv_queue_len;
    uint32_t ofo_queue_len;
    // Buffer bytes of the groups in both queues.
    uint64_t queued_bytes;
    // Complete groups at the head of the receive queue, fetchable at once,
    // and their buffer bytes; the queue bounds do not count them. ready_tail
    // is the last of them (null: count from the head again).
    uint32_t ready_count;
    uint64_t ready_bytes;
    ac_group_node* ready_tail;
    uint32_t send_queue_len;
    uint64_t send_queue_bytes;
    // Sections and one-segment frames whose header disagreed with their
    // group (kind, count, section size, total length, sid beyond the count);
    // their bytes were skipped.
    uint32_t bad_segments;
    // Downstream group ids that a skip passed over (their nodes, where any
    // had arrived, released undelivered).
    uint32_t skipped_groups;
    // The network thread (brisel::NetThread id) that drives the block; -1
    // (after ac_init): not checked.
    int driver_thread;
};

// Lifecycle and registry.
bool ac_init(acpcb* acp);
void destroy_acp(acpcb* acp);
void ac_set_output_cb(acpcb* acp, ac_output_cb cb);
void ac_set_malloc_cb(acpcb* acp, ac_malloc_cb cb);
void ac_set_free_cb(acpcb* acp, ac_free_cb cb);
void ac_set_log_cb(acpcb* acp, ac_log_cb cb);
void ac_set_clock_cb(acpcb* acp, ac_clock_cb cb);
void ac_set_ack_cb(acpcb* acp, ac_ack_cb cb);
void ac_set_segment_rtt_cb(acpcb* acp, ac_rtt_cb cb);
void ac_set_keepalive_rtt_cb(acpcb* acp, ac_rtt_cb cb);
void ac_set_send_done_cb(acpcb* acp, ac_send_done_cb cb);
void ac_set_log_level(acpcb* acp, uint32_t level);
// Binds the block to the network thread with this brisel::NetThread id (-1:
// none). Debug builds then check the thread of every driving operation.
void ac_set_driver_thread(acpcb* acp, int net_thread_id);
// Copies at most kAcUserIdMax bytes; a longer id is cut.
void ac_set_user_id(acpcb* acp, const uint8_t* id, uint32_t len);
void ac_add_session(acpcb* acp, uint16_t session_id);
void ac_del_session(acpcb* acp, uint16_t session_id);
void ac_set_session_time(acpcb* acp, uint16_t session_id, uint32_t session_time);
void ac_set_session_type(acpcb* acp, uint16_t session_id, uint8_t session_type);
uint16_t ac_get_last_channel(const acpcb* acp);
// The first record registered with this id, or null.
ac_session* ac_find_session(acpcb* acp, uint16_t session_id);
