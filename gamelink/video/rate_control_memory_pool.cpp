/*
 * Lends out frame buffers so that a steady stream does not allocate for each frame. getData
 * creates a buffer only when the free list is empty and the limit is not reached, otherwise waits
 * briefly for putData to return one, then copies the frame in. Since m_all keeps every buffer, the
 * destructor frees them wherever they are.
 */
#include "gamelink/video/rate_control_memory_pool.h"

#include "gamelink/report/report_log.h"

#include <cstdlib>
#include <cstring>
#include <new>

#define VLOG(level, ...) report_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)

namespace cg::client::game {

RateControlMemoryPool::~RateControlMemoryPool() {
    for (GameVideoDecoderData*& b : m_all) {
        if (b == nullptr) continue;
        std::free(b->data);
        delete b;
        b = nullptr;
    }
}

GameVideoDecoderData* RateControlMemoryPool::getData(const uint8_t* data, size_t length, bool* noMemory) {
    *noMemory = false;
    GameVideoDecoderData* buffer = nullptr;
    if (m_free.empty() && m_made >= kMaxBuffers) {
        VLOG(REPORT_LOG_WARNING, "video memory pool is out of stock");
    } else if (m_free.empty()) {
        auto* b = new (std::nothrow) GameVideoDecoderData{nullptr, 0, 0};
        if (b != nullptr) b->data = static_cast<uint8_t*>(std::malloc(kBufferSize));
        if (b == nullptr || b->data == nullptr) {
            delete b;
            VLOG(REPORT_LOG_ERROR, "no enough memory");
        } else {
            b->capacity = kBufferSize;
            m_all[m_made++] = b;
            buffer = b;
        }
    }
    // A failed allocation also gets here, so a buffer returned within 16 ms can still serve the
    // frame.
    if (buffer == nullptr) buffer = m_free.popFor(kWaitMs);
    if (buffer == nullptr) return nullptr;
    if (buffer->capacity < length) {
        // When realloc fails the old block stays valid, so the buffer goes back with its old
        // capacity.
        auto* bigger = static_cast<uint8_t*>(std::realloc(buffer->data, length));
        if (bigger == nullptr) {
            *noMemory = true;
            std::lock_guard<std::mutex> lock(m_pushMutex);
            m_free.push(buffer);
            return nullptr;
        }
        buffer->data = bigger;
        buffer->capacity = length;
    }
    std::memcpy(buffer->data, data, length);
    buffer->length = length;
    return buffer;
}

void RateControlMemoryPool::putData(GameVideoDecoderData* buffer) {
    if (buffer == nullptr) return;
    buffer->length = 0;
    // Needed because getData also pushes, on its failure path.
    std::lock_guard<std::mutex> lock(m_pushMutex);
    m_free.push(buffer);
}

void RateControlMemoryPool::halt() { m_free.halt(); }

void RateControlMemoryPool::reset() {
    // Buffers on the free list stay owned by m_all; reset only empties the
    // list, so put every made buffer back afterwards.
    std::lock_guard<std::mutex> lock(m_pushMutex);
    // Emptying first keeps a buffer that was already free from being listed twice.
    m_free.reset();
    for (int i = 0; i < m_made; ++i) m_free.push(m_all[i]);
}

}  // namespace cg::client::game
