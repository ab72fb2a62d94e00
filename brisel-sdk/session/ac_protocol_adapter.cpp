/*
 * Puts one control block of the C stream core behind an object and carries traffic both ways
 * between the core and the session's listener. Outgoing calls hand payloads and channel ids to the
 * core, whose output comes back through writeToChannel to the listener; received bytes enter
 * through input, and finished groups are fetched with recvData. init has to succeed before any
 * traffic, since it creates the block that the core works on. The channel list and the
 * all-channels flag are shared state: upstream sends and retransmit set the flag, and sendAck
 * reads it to route acknowledgements. The store room is republished as two atomics for other
 * threads.
 */
#include "brisel-sdk/session/ac_protocol_adapter.h"

#include "brisel-sdk/base/net_thread.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/session/acp/ac_deliver.h"
#include "brisel-sdk/session/acp/ac_frame.h"
#include "brisel-sdk/session/acp/ac_recv.h"
#include "brisel-sdk/session/acp/ac_send.h"
#include "brisel-sdk/session/acpcb_hook.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brisel {

namespace {

// The hooks are static, so they find their adapter through the pointer init puts in the block.
// Copying is deleted, which keeps one block tied to one adapter address.
ACProtocolAdapter* self(void* user) { return static_cast<ACProtocolAdapter*>(user); }

}  // namespace

ACProtocolAdapter::ACProtocolAdapter() = default;

ACProtocolAdapter::~ACProtocolAdapter() { release(); }

// Runs from the destructor, at the start of init and when ac_init fails; with no block it does
// nothing. destroy_acp has to come before free because it still works on the block's contents. The
// publish at the end finds a null block and so resets both figures to unbounded.
void ACProtocolAdapter::release() {
    if (m_acp == nullptr) return;
    destroy_acp(m_acp);
    std::free(m_acp);
    m_acp = nullptr;
    publishStoreRoom();
}

void ACProtocolAdapter::publishStoreRoom() {
    if (m_acp == nullptr || !m_acp->multi_channel_upstream) {
        m_storeRoomFrames.store(kStoreUnbounded);
        m_storeRoomBytes.store(kStoreUnbounded);
        return;
    }
    // Clamped at zero so that an overfull queue cannot give a negative frame count, which would
    // turn the header reserve below into extra bytes. With 10 frames of room, 10 times
    // kAcLargeHeader is taken off the byte room.
    const int64_t frames =
        std::max<int64_t>(0, static_cast<int64_t>(kAcMaxSendQueueFrames) - m_acp->send_queue_len);
    // Every frame that still fits may come with the longer header.
    const int64_t bytes = static_cast<int64_t>(kAcMaxSendQueueBytes) -
                          static_cast<int64_t>(m_acp->send_queue_bytes) - frames * kAcLargeHeader;
    // Read one at a time on other threads: each is the room after some
    // operation no older than the caller's own count of frames on their way.
    m_storeRoomBytes.store(std::max<int64_t>(0, bytes));
    m_storeRoomFrames.store(frames);
}

// A repeated call drops the old block first. The block comes from calloc, so its fields are zero
// before ac_init runs. The listener is stored only on success; after a failure the adapter has no
// block and keeps the listener it had.
int ACProtocolAdapter::init(std::weak_ptr<IACProtocolAdapterListener> listener) {
    release();
    m_acp = static_cast<acpcb*>(std::calloc(1, sizeof(acpcb)));
    if (m_acp == nullptr) return kAcAdapterNoMemory;
    if (!ac_init(m_acp)) {
        release();
        return kAcAdapterInitFailed;
    }
    m_acp->user = this;
    // The stream session drives its block on the input/output thread only.
    ac_set_driver_thread(m_acp, NetThread::IO);
    ac_set_log_cb(m_acp, &ac_log_hook);
    ac_set_clock_cb(m_acp, &ac_clock_hook);
    ac_set_malloc_cb(m_acp, &ACProtocolAdapter::allocHook);
    ac_set_free_cb(m_acp, &ACProtocolAdapter::freeHook);
    ac_set_output_cb(m_acp, &ACProtocolAdapter::writeToChannel);
    // Read once here: a later change of the transport's level does not reach this block.
    ac_set_log_level(m_acp, static_cast<uint32_t>(logLevel()));
    ac_set_ack_cb(m_acp, &ACProtocolAdapter::sendAckHook);
    ac_set_segment_rtt_cb(m_acp, &ACProtocolAdapter::notifySegmentAck);
    ac_set_keepalive_rtt_cb(m_acp, &ACProtocolAdapter::notifyKeepAliveAck);
    ac_set_send_done_cb(m_acp, &ACProtocolAdapter::notifySendDone);
    m_listener = std::move(listener);
    return 0;
}

void ACProtocolAdapter::setUserId(const std::string& userId) {
    if (userId.empty()) {
        BRISEL_LOGW("set userId is empty\n");
        return;
    }
    BRISEL_LOGD("set userId:%s, len:%d\n", userId.c_str(), static_cast<int>(userId.size()));
    if (m_acp != nullptr)
        ac_set_user_id(m_acp, reinterpret_cast<const uint8_t*>(userId.data()),
                       static_cast<uint32_t>(userId.size()));
}

// An id may be registered more than once; the list then holds it once per call, and sends on all
// channels name it as often. The core's own results are not passed on, so 0 means only that a
// block exists.
int ACProtocolAdapter::addChannel(int channelId, uint32_t sessionTime) {
    if (m_acp == nullptr) return AC_ERR_PARAM;
    ac_add_session(m_acp, static_cast<uint16_t>(channelId));
    ac_set_session_time(m_acp, static_cast<uint16_t>(channelId), sessionTime);
    m_channels.push_back(channelId);
    return 0;
}

void ACProtocolAdapter::setSessionType(int channelId, uint8_t sessionType) {
    if (m_acp != nullptr) ac_set_session_type(m_acp, static_cast<uint16_t>(channelId), sessionType);
}

// An id that is not in the list also gives 0 and leaves the list as it was.
int ACProtocolAdapter::removeChannel(int channelId) {
    if (m_acp != nullptr) ac_del_session(m_acp, static_cast<uint16_t>(channelId));
    auto it = std::find(m_channels.begin(), m_channels.end(), channelId);
    if (it != m_channels.end()) m_channels.erase(it);
    return 0;
}

int ACProtocolAdapter::input(int channelId, const uint8_t* data, uint32_t length) {
    // Acknowledgements empty the store; a handshake may switch it on.
    const int r = ac_input(m_acp, static_cast<uint16_t>(channelId), data, length);
    publishStoreRoom();
    return r;
}

int64_t ACProtocolAdapter::recvData(int /*channelId*/, uint8_t** out) {
    if (m_acp == nullptr) return AC_ERR_PARAM;
    return ac_app_recv(m_acp, out);
}

int64_t ACProtocolAdapter::recvHandshakeRsp(int channelId, uint8_t** out) {
    if (m_acp == nullptr) return AC_ERR_PARAM;
    return ac_handshake_recv(m_acp, static_cast<uint16_t>(channelId), out);
}

int ACProtocolAdapter::ack() { return ac_ack(m_acp); }

int ACProtocolAdapter::getLastRecvChannel() { return m_acp == nullptr ? -1 : ac_get_last_channel(m_acp); }

int ACProtocolAdapter::getGlobalInfo(void* out, const uint32_t* length) {
    return ac_get_global_info(m_acp, 0, out, length);
}

int ACProtocolAdapter::getChannelInfo(int channelId, void* out, const uint32_t* length) {
    return ac_get_session_info(m_acp, static_cast<uint16_t>(channelId), 1, out, length);
}

int ACProtocolAdapter::sendHandshake(int channelId, const uint8_t* payload, uint32_t length) {
    return ac_send_handshake(m_acp, static_cast<uint16_t>(channelId), payload, length);
}

int ACProtocolAdapter::sendKeepAlive(int channelId) {
    return ac_send_keepalive(m_acp, static_cast<uint16_t>(channelId));
}

int ACProtocolAdapter::sendStreamData(int channelId, const uint8_t* data, uint32_t length) {
    return ac_send_stream_data(m_acp, static_cast<uint16_t>(channelId), data, length);
}

// Narrows the ids to the 16-bit form the core takes, in the order of registration, which is the
// order sendUpstreamData hands them over.
std::vector<uint16_t> ACProtocolAdapter::channelList() const {
    std::vector<uint16_t> list;
    list.reserve(m_channels.size());
    for (int ch : m_channels) list.push_back(static_cast<uint16_t>(ch));
    return list;
}

int ACProtocolAdapter::sendUpstreamData(int channelId, const uint8_t* data, uint32_t length,
                                        bool allChannels) {
    // Set before the empty-list check, so even a call refused with kAcAdapterNoChannel changes
    // where later acknowledgements go.
    m_allChannels = allChannels;
    if (m_channels.empty()) return kAcAdapterNoChannel;
    if (allChannels) {
        const std::vector<uint16_t> list = channelList();
        const int r =
            ac_send_upstream_data(m_acp, list.data(), static_cast<uint16_t>(list.size()), data, length);
        publishStoreRoom();
        return r;
    }
    const uint16_t ch = static_cast<uint16_t>(channelId);
    const int r = ac_send_upstream_data(m_acp, &ch, 1, data, length);
    publishStoreRoom();
    return r;
}

// Unlike sendUpstreamData, leaves the all-channels flag alone, so these frames do not affect how
// acknowledgements are routed.
int ACProtocolAdapter::sendFrameProcessInfo(int channelId, const uint8_t* data, uint32_t length,
                                            int frameType, bool allChannels) {
    if (allChannels) {
        const std::vector<uint16_t> list = channelList();
        return ac_send_frame_process_info(m_acp, list.data(), static_cast<uint16_t>(list.size()), data,
                                          length, frameType);
    }
    const uint16_t ch = static_cast<uint16_t>(channelId);
    return ac_send_frame_process_info(m_acp, &ch, 1, data, length, frameType);
}

// A refused reason returns before the flag is touched. Reason 0 switches later acknowledgements to
// all channels, even if no channel is registered, until sendUpstreamData is called with
// allChannels false.
int ACProtocolAdapter::retransmit(int reason) {
    if (reason != 0) return kAcAdapterBadReason;
    m_allChannels = true;
    if (m_channels.empty()) return kAcAdapterNoChannel;
    const std::vector<uint16_t> list = channelList();
    return ac_resend_stored(m_acp, list.data(), static_cast<uint16_t>(list.size()));
}

// The first matching condition gives the logged reason, so a drop flag together with selective
// blocks is logged as 1. Late delivery needs a smoothed interval and more than twice its length:
// with 40, an interval of 90 counts as late and 80 does not.
int ACProtocolAdapter::sendAck(const ac_ack_info& info) {
    int reason = 0;
    if (m_allChannels)
        reason = 4;
    else if (info.drop)
        reason = 1;
    else if (info.block_count != 0)
        reason = 3;
    else if (info.smooth_interval != 0 && info.deliver_interval > info.smooth_interval &&
             info.deliver_interval > 2 * info.smooth_interval)
        reason = 2;
    if (reason == 0) return ac_send_ack_frame(m_acp, info.session_id, &info);

    printSendAckInfo(info, reason);
    // A single 0 from any channel makes the whole call 0; otherwise the last channel's result
    // stands, even if an earlier one failed. Results 4, 0, 7 give 0, while -401, 4 give 4. With an
    // empty channel list the result is 0.
    int result = 0;
    bool someZero = false;
    for (int ch : m_channels) {
        result = ac_send_ack_frame(m_acp, static_cast<uint16_t>(ch), &info);
        if (result == 0) someZero = true;
    }
    return someZero ? 0 : result;
}

// Drops and selective blocks are logged at info level, the other reasons at debug level.
void ACProtocolAdapter::printSendAckInfo(const ac_ack_info& info, int reason) {
    const int level = (reason == 1 || reason == 3) ? kLogInfo : kLogDebug;
    // Three blocks are printed whatever block_count says, so the array must hold at least three
    // entries; those beyond the count carry no meaning.
    const ac_sack_block_info* b = info.blocks;
    BRISEL_LOG(
        level,
        "[ACK]GID:%d, SID:%d, SessionId:%d, Drop:%d, Sacknum:%d, Sack:{%d,%d}-{%d,%d}, {%d,%d}-{%d,%d}, "
        "{%d,%d}-{%d,%d},FrameInterval:%d, SmoothInterval:%d reason.%d\n",
        info.ack_gid, info.ack_sid, info.session_id, info.drop, info.block_count, b[0].first_gid,
        b[0].first_sid, b[0].last_gid, b[0].last_sid, b[1].first_gid, b[1].first_sid, b[1].last_gid,
        b[1].last_sid, b[2].first_gid, b[2].first_sid, b[2].last_gid, b[2].last_sid, info.deliver_interval,
        info.smooth_interval, reason);
}

// The locked pointer keeps the listener alive until onSendData returns. The value returned here
// goes back to the core as the result of the write.
int ACProtocolAdapter::writeToChannel(void* user, uint16_t channel, const uint8_t* data, uint32_t length) {
    std::shared_ptr<IACProtocolAdapterListener> listener = self(user)->m_listener.lock();
    if (!listener) return kAcAdapterListenerGone;
    return listener->onSendData(channel, data, length);
}

void ACProtocolAdapter::notifySegmentAck(void* user, uint16_t channel, uint16_t rtt) {
    if (auto listener = self(user)->m_listener.lock()) listener->onRecvSegmentAck(channel, rtt);
}

void ACProtocolAdapter::notifyKeepAliveAck(void* user, uint16_t channel, uint16_t rtt) {
    if (auto listener = self(user)->m_listener.lock()) listener->onRecvKeepAliveAck(channel, rtt);
}

// The core hands the record over untyped, so it must really be an ACSegmentSendRecord; its own
// channelId names the channel for the listener.
void ACProtocolAdapter::notifySendDone(void* user, const void* record) {
    if (record == nullptr) return;
    const auto& r = *static_cast<const ACSegmentSendRecord*>(record);
    if (auto listener = self(user)->m_listener.lock()) listener->onSegmentSendDone(r.channelId, r);
}

int ACProtocolAdapter::sendAckHook(void* user, const ac_ack_info* info) { return self(user)->sendAck(*info); }

// Paired with freeHook on the C heap. Buffers from recvData and recvHandshakeRsp are released by
// their callers with free, so changing the allocator here would break them.
void* ACProtocolAdapter::allocHook(void* /*user*/, size_t size) { return std::malloc(size); }

void ACProtocolAdapter::freeHook(void* /*user*/, void* ptr) { std::free(ptr); }

}  // namespace brisel
