/*
 * Handles the per-frame timing record from allocation to its report to the server. Records come
 * zeroed from newInfo and end in closeInfo, which shows them to the listeners and then frees them.
 * The other functions derive a record's periods and total delay, judge whether a frame was smooth
 * against a base taken from an earlier one, and pack a record into a client frame.
 */
#include "gamelink/gamebase/frame_info.h"

#include "gamelink/gamebase/frame_format.h"
#include "gamelink/gamebase/frame_writer.h"
#include "gamelink/gamebase/game_services.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cg::client::game {

namespace {

// Low half first, keeping the format little-endian: 0x100000002 is written as 02 00 00 00 01 00 00
// 00.
void writeU64(uint8_t* p, uint64_t v) {
    frame::writeU32(p, static_cast<uint32_t>(v));
    frame::writeU32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

FrameInfoManager& FrameInfoManager::instance() {
    // Never destroyed: records may still be closed by owner threads while
    // the process exits.
    static FrameInfoManager* manager = new FrameInfoManager();
    return *manager;
}

_frame_info_t* FrameInfoManager::newInfo() {
    instance();
    // calloc/free: the record is a plain C struct that crosses the library
    // boundary and is freed by whoever closes it, always through freeInfo.
    auto* info = static_cast<_frame_info_t*>(std::calloc(1, sizeof(_frame_info_t)));
    if (info == nullptr) gameLog(kLogInfo, "FrameInfoManager::newInfo", "no enough memory");
    return info;
}

void FrameInfoManager::freeInfo(_frame_info_t* info) { std::free(info); }

void FrameInfoManager::addListener(FrameInfoManagerListener* listener) {
    if (listener == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Duplicates are kept: a listener added twice is called twice per record, and removeListener
    // drops both entries.
    m_listeners.push_back(listener);
}

void FrameInfoManager::removeListener(FrameInfoManagerListener* listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void FrameInfoManager::clearListeners() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.clear();
}

size_t FrameInfoManager::listenerCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listeners.size();
}

// Listeners run under the mutex, so once removeListener returns, no call to that listener is still
// running. The mutex is not recursive: a listener must not call back into the manager's locking
// methods. It must also copy what it needs, as the record is freed right after.
void FrameInfoManager::closeInfo(_frame_info_t* info) {
    if (info == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (FrameInfoManagerListener* listener : m_listeners) listener->onFrameInfo(info);
    freeInfo(info);
}

void computeFramePeriods(_frame_info_t* info) {
    if (info == nullptr) return;
    info->pts_ets = info->ets - info->pts;
    info->ets_dts = info->dts - info->ets;
    info->dts_sts = info->sts - info->dts;
    // A frame that was not decoded keeps these four periods as they were, zero from newInfo, so
    // they add nothing to the total.
    if (info->loss == kFrameDecoded) {
        info->rts_rts0 = info->rts0 - info->rts;
        info->rts0_dts0 = info->dts0 - info->rts0;
        info->dts0_dts1 = info->dts1 - info->dts0;
        info->dts1_pts0 = info->pts0 - info->dts1;
    }
    // No period spans sts to rts; half the round trip stands in for it. With rtt 30, pts 100, sts
    // 112, rts 5000 and pts0 5020, the total is 15 + 12 + 20 = 47.
    info->total = info->rtt / 2 + info->pts_ets + info->ets_dts + info->dts_sts + info->rts_rts0 +
                  info->rts0_dts0 + info->dts0_dts1 + info->dts1_pts0;
}

bool FrameSmoothness::closeFrame(const _frame_info_t& info, bool analyserUnsmooth) {
    bool unsmooth = analyserUnsmooth;
    if (!unsmooth) {
        // The base comes from the first frame the analyser did not flag, and stays fixed here.
        if (!m_haveBase) {
            m_haveBase = true;
            m_baseClient = info.rts;
            m_baseServer = info.pts;
        }
        // Subtracting the base offset cancels the difference between the two clocks. With base rts
        // 5000 and pts 1000, a frame with pts 2000 and pts0 6060 drifts 4060 - 4000 = 60, which is
        // unsmooth; exactly 50 still passes.
        const int64_t drift = (info.pts0 - info.pts) - (m_baseClient - m_baseServer);
        unsmooth = drift > 50 || m_lastLost;
    }
    // Updated after the test above, so a loss marks the following frame.
    m_lastLost = info.loss != kFrameDecoded;
    if (info.loss == kFrameDecoded) {
        m_lastGood = info;
        m_haveLastGood = true;
    }
    return unsmooth;
}

void buildFrameInfoMessage(const _frame_info_t& info, uint8_t networkType,
                           uint8_t (&out)[kFrameInfoMessageLength]) {
    std::memset(out, 0, sizeof(out));
    writeFrameStart(out);
    writeFrameHeader(out, frame::kClientFrameInfo, kFrameInfoMessageLength);
    frame::writeU16(out + 16, 1);
    frame::writeU16(out + 18, kFrameInfoMessageLength - frame::kEnvelopeLength - frame::kBodyHeaderLength);
    writeU64(out + 20, static_cast<uint64_t>(info.index));
    writeU64(out + 28, static_cast<uint64_t>(static_cast<int64_t>(info.len)));
    const int64_t stamps[10] = {info.pts_abs, info.pts,  info.ets,  info.dts,  info.sts,
                                info.rts,     info.rts0, info.dts0, info.dts1, info.pts0};
    // Ten stamps of 8 bytes fill offsets 36 to 115, so the next field starts at 116; their order
    // is part of the message layout.
    for (int i = 0; i < 10; ++i) writeU64(out + 36 + 8 * i, static_cast<uint64_t>(stamps[i]));
    frame::writeU32(out + 116, static_cast<uint32_t>(info.rtt));
    frame::writeU32(out + 120, static_cast<uint32_t>(info.width));
    frame::writeU32(out + 124, static_cast<uint32_t>(info.height));
    frame::writeU32(out + 128, static_cast<uint32_t>(info.codec));
    frame::writeU32(out + 132, static_cast<uint32_t>(info.rc));
    frame::writeU32(out + 136, static_cast<uint32_t>(info.decode_render_mesh));
    frame::writeU16(out + 140, static_cast<uint16_t>(info.slice));
    out[142] = static_cast<uint8_t>(info.loss);
    out[143] = networkType;
    out[144] = static_cast<uint8_t>(info.adapt_frame_rate);
    out[145] = info.flags & kFrameFlagNewRefreshInterval;
    reviseSendMessageData(out, kFrameInfoMessageLength);
}

}  // namespace cg::client::game
