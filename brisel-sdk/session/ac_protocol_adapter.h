#pragma once

// The object face of the stream core for the stream session: owns one control
// block, turns the core's callbacks into calls on the session's listener,
// keeps the list of the session's channels, and decides on which channels an
// acknowledgement goes out.
//
// Threads: every operation and every callback runs on the thread that does
// the stream session's connection work (the input/output network thread);
// the adapter has no locks. init binds the block to that thread, so a debug
// build stops at a core operation called anywhere else; init, release and the
// destructor may run on any thread. The listener is held weakly and locked for
// each call, so a listener being destroyed is never called.

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/session/acp/ac_protocol.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisel {

// The send record of onSegmentSendDone. Its layout belongs to the stream
// session; the core never raises the notice.
struct ACSegmentSendRecord {
    uint16_t channelId;
    int64_t timestamp;  // ms
    uint16_t groupId;
    uint8_t frameKind;
    uint64_t dataLength;
    int sentLength;
    int result;
};

class IACProtocolAdapterListener {
public:
    // Bytes written to that channel's connection, or a negative code.
    virtual int onSendData(int channelId, const uint8_t* data, uint32_t length) = 0;
    virtual int onRecvSegmentAck(int channelId, int rttMs) = 0;
    virtual int onRecvKeepAliveAck(int channelId, int rttMs) = 0;
    virtual void onSegmentSendDone(uint16_t channelId, const ACSegmentSendRecord& record) = 0;

protected:
    ~IACProtocolAdapterListener() = default;
};

class ACProtocolAdapter {
public:
    ACProtocolAdapter();
    virtual ~ACProtocolAdapter();
    ACProtocolAdapter(const ACProtocolAdapter&) = delete;
    ACProtocolAdapter& operator=(const ACProtocolAdapter&) = delete;

    // Creates the control block and installs the callbacks; 0, kAcAdapterNoMemory
    // or kAcAdapterInitFailed. The core logs at the transport's current level.
    int init(std::weak_ptr<IACProtocolAdapterListener> listener);
    void setUserId(const std::string& userId);

    int addChannel(int channelId, uint32_t sessionTime);
    void setSessionType(int channelId, uint8_t sessionType);
    // Removes the first registration of the id.
    int removeChannel(int channelId);

    int input(int channelId, const uint8_t* data, uint32_t length);
    // The length of the next delivered group with its buffer in *out (the
    // caller frees it with free), or 0. The channel is not used.
    virtual int64_t recvData(int channelId, uint8_t** out);
    // The channel's handshake reply (freed with free), 0 while incomplete, or the core's error.
    virtual int64_t recvHandshakeRsp(int channelId, uint8_t** out);
    int ack();
    int getLastRecvChannel();
    // Copies ac_global_info / ac_session_info into out, at most *length bytes.
    virtual int getGlobalInfo(void* out, const uint32_t* length);
    int getChannelInfo(int channelId, void* out, const uint32_t* length);

    int sendHandshake(int channelId, const uint8_t* payload, uint32_t length);
    int sendKeepAlive(int channelId);
    int sendStreamData(int channelId, const uint8_t* data, uint32_t length);
    // On every registered channel when allChannels, else on the given one; the
    // flag also makes every later acknowledgement go to all channels.
    int sendUpstreamData(int channelId, const uint8_t* data, uint32_t length, bool allChannels);
    int sendFrameProcessInfo(int channelId, const uint8_t* data, uint32_t length, int frameType,
                             bool allChannels);
    // Resends the stored upstream frames on every channel; only reason 0 is accepted.
    int retransmit(int reason);

    // The core's send-acknowledgement callback: to every channel (reasons 4
    // all channels asked, 1 drop flag, 3 selective blocks, 2 late delivery),
    // else to the channel on which data last completed.
    int sendAck(const ac_ack_info& info);
    void printSendAckInfo(const ac_ack_info& info, int reason);

    const std::vector<int>& channels() const { return m_channels; }
    bool allChannels() const { return m_allChannels; }

    // What the upstream store takes before sendUpstreamData refuses with
    // AC_ERR_SEND_QUEUE_FULL: frames, and payload bytes (each frame's header
    // already set aside for every frame that still fits). kStoreUnbounded
    // while the peer takes no upstream groups (nothing is stored). Any
    // thread: a figure of the last operation on the input/output thread;
    // acknowledgements only make it grow, so a caller planning with it is
    // never refused for want of room.
    static constexpr int64_t kStoreUnbounded = INT64_MAX;
    int64_t storeRoomFrames() const { return m_storeRoomFrames.load(); }
    int64_t storeRoomBytes() const { return m_storeRoomBytes.load(); }

private:
    static int writeToChannel(void* user, uint16_t channel, const uint8_t* data, uint32_t length);
    static void notifySegmentAck(void* user, uint16_t channel, uint16_t rtt);
    static void notifyKeepAliveAck(void* user, uint16_t channel, uint16_t rtt);
    static void notifySendDone(void* user, const void* record);
    static int sendAckHook(void* user, const ac_ack_info* info);
    static void* allocHook(void* user, size_t size);
    static void freeHook(void* user, void* ptr);

    std::vector<uint16_t> channelList() const;
    void release();
    // Publishes the store's room after an operation that may change it.
    void publishStoreRoom();

    std::weak_ptr<IACProtocolAdapterListener> m_listener;
    acpcb* m_acp = nullptr;
    std::vector<int> m_channels;
    bool m_allChannels = false;
    std::atomic<int64_t> m_storeRoomFrames{kStoreUnbounded};
    std::atomic<int64_t> m_storeRoomBytes{kStoreUnbounded};
};

}  // namespace brisel
