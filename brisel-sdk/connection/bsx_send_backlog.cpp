/*
 * Splits each write between the engine and a queue of copied chunks. New bytes reach the engine
 * directly only once push has emptied the queue, which keeps the stream in order.
 */
#include "brisel-sdk/connection/bsx_send_backlog.h"

#include <algorithm>

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/connection/bsx/bsx.h"

namespace brisel {

int BsxSendBacklog::take(bsx_pcb* engine, const uint8_t* data, int length) {
    const int64_t waiting = waitingBytes();
    if (waiting + length > kRoomBytes + kReserveBytes) return kConnErrSendQueueFull;
    // What waits goes first; when nothing does (any more), the write goes
    // straight into the engine, without a copy.
    if (waiting > 0) push(engine);
    int taken = 0;
    if (waitingBytes() == 0) {
        taken = bsx_app_send(engine, data, length);
        // An engine error returns before anything is queued, so no part of this write stays
        // behind.
        if (taken < 0) return taken;
    }
    if (taken < length) {
        // If the engine took 3000 of 10000 bytes, the last 7000 are copied here.
        m_chunks.emplace_back(data + taken, data + length);
        m_waitingBytes.fetch_add(length - taken, std::memory_order_relaxed);
    }
    return length;
}

int64_t BsxSendBacklog::push(bsx_pcb* engine) {
    int64_t moved = 0;
    while (!m_chunks.empty() && engine->state == BSX_ESTABLISHED) {
        std::vector<uint8_t>& front = m_chunks.front();
        const int left = static_cast<int>(front.size() - m_frontOffset);
        const int taken = bsx_app_send(engine, front.data() + m_frontOffset, left);
        // Zero or an error leaves the chunk and offset untouched, so the next push retries the
        // same bytes.
        if (taken <= 0) break;
        moved += taken;
        m_waitingBytes.fetch_sub(taken, std::memory_order_relaxed);
        m_frontOffset += static_cast<size_t>(taken);
        if (m_frontOffset == front.size()) {
            m_chunks.pop_front();
            m_frontOffset = 0;
        }
        if (taken < left) break;  // the send memory is full again
    }
    return moved;
}

void BsxSendBacklog::clear() {
    m_chunks.clear();
    m_frontOffset = 0;
    m_waitingBytes.store(0, std::memory_order_relaxed);
}

// Waiting bytes may extend into the reserve: 4200000 waiting gives 0, not -5696.
int64_t BsxSendBacklog::roomBytes() const { return std::max<int64_t>(0, kRoomBytes - waitingBytes()); }

}  // namespace brisel
