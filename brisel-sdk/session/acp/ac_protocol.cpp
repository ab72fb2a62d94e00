/*
 * Sets up and tears down a control block, keeps its list of channel records, and routes memory,
 * time and logging through the owner's callbacks or, for memory and time, the standard library.
 * ac_init must run first, then the callback setters, then the first ac_add_session, because that
 * call allocates. Records and queued nodes belong to the block until they are unlinked and
 * released, and destroy_acp does this for whatever remains.
 */
#include "brisel-sdk/session/acp/ac_protocol.h"

#include "brisel-sdk/session/acp/ac_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kLogBufferSize = 1000;  // longer lines are cut

void releaseControlQueue(acpcb* acp, ac_session* s) {
    while (!ac_list_empty(&s->control_queue)) {
        ac_group_node* n = ac_first<ac_group_node>(&s->control_queue);
        ac_list_unlink(&n->link);
        ac_release_group(acp, n);
    }
}

// The caller unlinks s first. Its cache and control queue go before the record that points to
// them. copy_target is not released, since it only marks where segment bytes are written.
void releaseSession(acpcb* acp, ac_session* s) {
    ac_release(acp, s->input_cache);
    releaseControlQueue(acp, s);
    ac_release(acp, s);
}

void releaseGroupQueue(acpcb* acp, ac_list_head* q) {
    while (!ac_list_empty(q)) {
        ac_group_node* n = ac_first<ac_group_node>(q);
        ac_list_unlink(&n->link);
        ac_release_group(acp, n);
    }
}

}  // namespace

// Calls acp->log unchecked, so go through AC_LOG, which tests for null. Text is cut to 999
// characters plus the terminator.
void ac_log_line(const acpcb* acp, uint32_t level, const char* fmt, ...) {
    char line[kLogBufferSize];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n < 0) line[0] = '\0';
    acp->log(acp->user, level, line);
}

void* ac_alloc(acpcb* acp, size_t size) {
    if (acp->malloc_fn != nullptr) return acp->malloc_fn(acp->user, size);
    return std::malloc(size);
}

void ac_release(acpcb* acp, void* ptr) {
    if (ptr == nullptr) return;
    // Tested apart from malloc_fn, so set both callbacks as a pair before the first allocation;
    // otherwise memory goes back to the wrong allocator.
    if (acp->free_fn != nullptr)
        acp->free_fn(acp->user, ptr);
    else
        std::free(ptr);
}

int64_t ac_now_ms(acpcb* acp) {
    if (acp->clock != nullptr) return acp->clock(acp->user);
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ac_release_group(acpcb* acp, ac_group_node* n) {
    ac_release(acp, n->data);
    ac_release(acp, n);
}

void ac_release_send_node(acpcb* acp, ac_send_node* n) {
    ac_release(acp, n->channels);
    ac_release(acp, n->frame);
    ac_release(acp, n);
}

// Zeroing wipes callbacks and the user pointer, so set them afterwards. On a block in use it would
// lose the lists without releasing their nodes.
bool ac_init(acpcb* acp) {
    if (acp == nullptr) return false;
    std::memset(acp, 0, sizeof(*acp));
    acp->driver_thread = -1;
    acp->last_data_channel = 0xFFFF;
    // A zeroed head does not count as empty: ac_list_empty expects next to point at the head
    // itself.
    ac_list_init(&acp->sessions);
    acp->deliver_interval = 0xFFFF;
    acp->last_deliver_ts = -1;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The platform this protocol comes from has a 15-bit rand(); keep its range.
    acp->init_gid = static_cast<uint16_t>(std::rand() % 32768);
    acp->next_up_gid = acp->init_gid;
    // One before nxt_gid, which starts at 0, in 16-bit serial order.
    acp->ack.gid = 0xFFFF;
    acp->ack.sid = 0;
    // One before the first upstream gid, so nothing counts as acknowledged yet; an init_gid of 0
    // gives 65535.
    acp->peer_ack_info.gid = static_cast<uint16_t>(acp->init_gid - 1);
    acp->peer_ack_info.sid = 0;
    // Above AC_LOG_ERROR (4), so no line is formatted until ac_set_log_level lowers it.
    acp->log_level = 5;
    ac_list_init(&acp->ofo_queue);
    ac_list_init(&acp->recv_queue);
    ac_list_init(&acp->stream_queue);
    ac_list_init(&acp->send_queue);
    return true;
}

// The block itself stays with the owner. Heads end up empty and counters zero, so a second call
// finds nothing to release.
void destroy_acp(acpcb* acp) {
    if (acp == nullptr) return;
    while (!ac_list_empty(&acp->sessions)) {
        ac_session* s = ac_first<ac_session>(&acp->sessions);
        ac_list_unlink(&s->link);
        releaseSession(acp, s);
    }
    releaseGroupQueue(acp, &acp->ofo_queue);
    releaseGroupQueue(acp, &acp->recv_queue);
    releaseGroupQueue(acp, &acp->stream_queue);
    acp->ofo_queue_len = acp->recv_queue_len = 0;
    acp->queued_bytes = 0;
    acp->ready_count = 0;
    acp->ready_bytes = 0;
    // It pointed into the receive queue, whose nodes are now gone.
    acp->ready_tail = nullptr;
    while (!ac_list_empty(&acp->send_queue)) {
        ac_send_node* n = ac_first<ac_send_node>(&acp->send_queue);
        ac_list_unlink(&n->link);
        ac_release_send_node(acp, n);
    }
    acp->send_queue_len = 0;
    acp->send_queue_bytes = 0;
}

void ac_set_output_cb(acpcb* acp, ac_output_cb cb) { acp->output = cb; }
void ac_set_malloc_cb(acpcb* acp, ac_malloc_cb cb) { acp->malloc_fn = cb; }
void ac_set_free_cb(acpcb* acp, ac_free_cb cb) { acp->free_fn = cb; }
void ac_set_log_cb(acpcb* acp, ac_log_cb cb) { acp->log = cb; }
void ac_set_clock_cb(acpcb* acp, ac_clock_cb cb) { acp->clock = cb; }
void ac_set_ack_cb(acpcb* acp, ac_ack_cb cb) { acp->send_ack = cb; }
void ac_set_segment_rtt_cb(acpcb* acp, ac_rtt_cb cb) { acp->segment_rtt = cb; }
void ac_set_keepalive_rtt_cb(acpcb* acp, ac_rtt_cb cb) { acp->keepalive_rtt = cb; }
void ac_set_send_done_cb(acpcb* acp, ac_send_done_cb cb) { acp->send_done = cb; }
void ac_set_log_level(acpcb* acp, uint32_t level) { acp->log_level = level; }
void ac_set_driver_thread(acpcb* acp, int net_thread_id) { acp->driver_thread = net_thread_id; }

void ac_set_user_id(acpcb* acp, const uint8_t* id, uint32_t len) {
    if (acp == nullptr || (id == nullptr && len != 0)) return;
    if (len > kAcUserIdMax) len = kAcUserIdMax;
    if (len != 0) std::memcpy(acp->userId, id, len);
    // A shorter id leaves old bytes behind it, so only userId_len tells how many are valid.
    acp->userId_len = static_cast<uint16_t>(len);
}

// Searches in registration order, so a second record with the same id stays hidden until the first
// is deleted.
ac_session* ac_find_session(acpcb* acp, uint16_t session_id) {
    for (ac_list_head* h = acp->sessions.next; h != &acp->sessions; h = h->next) {
        ac_session* s = ac_entry<ac_session>(h);
        if (s->session_id == session_id) return s;
    }
    return nullptr;
}

void ac_add_session(acpcb* acp, uint16_t session_id) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return;
    auto* s = static_cast<ac_session*>(ac_alloc(acp, sizeof(ac_session)));
    if (s == nullptr) {
        AC_ERROR(acp, "[acp] malloc error");
        return;
    }
    std::memset(s, 0, sizeof(*s));
    s->session_id = session_id;
    s->keepalive_rtt = 0xFFFF;
    s->segment_rtt = 0xFFFF;
    ac_list_init(&s->control_queue);
    ac_list_append(&acp->sessions, &s->link);
    // Takes the oldest registered channel, not the new one: adding 3 and then 5 gives 3.
    acp->last_delivery_channel = ac_first<ac_session>(&acp->sessions)->session_id;
}

void ac_del_session(acpcb* acp, uint16_t session_id) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return;
    ac_session* s = ac_find_session(acp, session_id);
    if (s == nullptr) return;
    ac_list_unlink(&s->link);
    releaseSession(acp, s);
}

// Call after ac_add_session: an unregistered id is ignored without an error.
void ac_set_session_time(acpcb* acp, uint16_t session_id, uint32_t session_time) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return;
    if (ac_session* s = ac_find_session(acp, session_id)) s->session_time = session_time;
}

void ac_set_session_type(acpcb* acp, uint16_t session_id, uint8_t session_type) {
    AC_DCHECK_DRIVER(acp);
    if (acp == nullptr) return;
    if (ac_session* s = ac_find_session(acp, session_id)) s->session_type = session_type;
}

uint16_t ac_get_last_channel(const acpcb* acp) {
    AC_DCHECK_DRIVER(acp);
    return acp->last_delivery_channel;
}
