#pragma once

// The timing record of one received video frame and the process-wide hub
// that hands closed records to their listeners.
//
// Life of a record: the rate control makes it with FrameInfoManager::newInfo
// when a frame arrives and fills the stream fields and rts/rts0; the decoder
// adapter stamps dts0/dts1; the session's decoded-frame callback adds rtt and
// the flags and passes it to the owner with the picture; the owner sets pts0,
// sends it back (buildFrameInfoMessage) and closes it exactly once
// (computeFramePeriods, then FrameInfoManager::closeInfo, which frees it).
//
// Times are signed milliseconds of time_ms() unless a field says otherwise.

// The record itself is shared with the debug captures, which sit below the
// session and read it by pointer.
#include "gamelink/debug/frame_info.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cg::client::game {

// Values of _frame_info_t::loss.
enum FrameLoss : int32_t {
    kFrameDecoded = 0,  // decoded, or still to be decoded
    kFrameDroppedByClient = 1,
    kFrameLostBeforeClient = 2,
    kFrameDecodeError = 3,
    kFrameDecoderFailure4 = 4,
    kFrameDecoderFailure5 = 5,
};

constexpr uint8_t kFrameFlagNewRefreshInterval = 0x01;

// Told of every closed record, on the thread that closes it, under the
// manager's mutex: a listener must not call back into the manager. The
// record is freed when the call returns.
class FrameInfoManagerListener {
public:
    virtual ~FrameInfoManagerListener() = default;
    // Kept for the listeners' slot order; the session never raises them.
    virtual void onFrameInfoReserved1() {}
    virtual void onFrameInfoReserved2() {}
    virtual void onFrameInfoReserved3() {}
    virtual void onFrameInfo(const _frame_info_t* info) = 0;
};

// Process-wide, made on first use and never destroyed. Listeners are not
// owned; each must be removed (or the list cleared) before it dies.
// Threads: every method may be called from any thread.
class FrameInfoManager {
public:
    static FrameInfoManager& instance();

    // A zeroed record, or null when memory runs out (logged "no enough
    // memory" at level 2). Free it with closeInfo or freeInfo, never delete.
    static _frame_info_t* newInfo();
    // Frees a record without telling the listeners; null is ignored.
    static void freeInfo(_frame_info_t* info);

    // A listener added twice is told twice; null is ignored.
    void addListener(FrameInfoManagerListener* listener);
    void removeListener(FrameInfoManagerListener* listener);
    // The session's close empties the list; the manager stays.
    void clearListeners();
    size_t listenerCount();

    // Tells every listener in list order, then frees the record, all under
    // the mutex. Null is ignored.
    void closeInfo(_frame_info_t* info);

private:
    FrameInfoManager() = default;
    std::mutex m_mutex;
    std::vector<FrameInfoManagerListener*> m_listeners;
};

// Sets the three server periods always, the four client periods only when
// loss is 0 (a lost frame keeps what it had), and total = rtt / 2 (signed,
// truncating) + the eight periods.
void computeFramePeriods(_frame_info_t* info);

// Smoothness of closed frames for the debug captures. Not thread-safe: one
// per session, used on the thread that closes frames.
class FrameSmoothness {
public:
    // Called once per closed frame after computeFramePeriods. analyserUnsmooth
    // is the QoS monitor's verdict. Without it, a frame is unsmooth when its
    // presentation drifted more than 50 ms from the first frame's client/server
    // offset, or when the previous closed frame was lost. Keeps the last good
    // record when loss is 0.
    bool closeFrame(const _frame_info_t& info, bool analyserUnsmooth);
    // pts0 of the last closed frame with loss 0; 0 before the first.
    int64_t lastNonLossPts0() const { return m_haveLastGood ? m_lastGood.pts0 : 0; }

private:
    bool m_haveBase = false;
    int64_t m_baseClient = 0;
    int64_t m_baseServer = 0;
    bool m_lastLost = false;
    bool m_haveLastGood = false;
    _frame_info_t m_lastGood{};
};

// The frame-info message to the game server: client frame type 7, 164 bytes,
// built in the caller's buffer. networkType: 0 none, 2 wired, 3 wireless,
// 4 other.
constexpr size_t kFrameInfoMessageLength = 164;
void buildFrameInfoMessage(const _frame_info_t& info, uint8_t networkType,
                           uint8_t (&out)[kFrameInfoMessageLength]);

}  // namespace cg::client::game
