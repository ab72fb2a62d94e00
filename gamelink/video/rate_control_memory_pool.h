#pragma once

// The bounded pool of encoded-frame buffers of one rate controller: at most
// 24 buffers, each made with 1 MiB (or with a frame's own size when a frame
// is larger; such a buffer then stays in the pool and serves smaller frames).
//
// Threads: getData on the transport's delivery thread, putData on the
// decode thread (one producer, one consumer of the free list). halt wakes a
// waiting getData for good.

#include "brisel-sdk/common/safe_queue.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace cg::client::game {

// One encoded frame's buffer; data null for a frame without data.
struct GameVideoDecoderData {
    uint8_t* data;
    size_t capacity;  // bytes
    size_t length;    // bytes in use
};

class RateControlMemoryPool {
public:
    static constexpr int kMaxBuffers = 24;
    static constexpr size_t kBufferSize = 1024 * 1024;
    static constexpr int kWaitMs = 16;

    RateControlMemoryPool() = default;
    ~RateControlMemoryPool();
    RateControlMemoryPool(const RateControlMemoryPool&) = delete;
    RateControlMemoryPool& operator=(const RateControlMemoryPool&) = delete;

    // A buffer holding a copy of data (length bytes), or null: the pool is
    // out of stock and none came back within 16 ms, or memory ran out
    // (*noMemory set).
    GameVideoDecoderData* getData(const uint8_t* data, size_t length, bool* noMemory);
    // Gives a buffer back; null is ignored.
    void putData(GameVideoDecoderData* buffer);
    void halt();
    // Back to running with every buffer made so far on the free list; only
    // while no buffer is out (after the stream that used them closed).
    void reset();

    int made() const { return m_made; }
    int available() { return m_free.size(); }

private:
    SQueue::BlockingSafeQueue<GameVideoDecoderData*> m_free;
    std::mutex m_pushMutex;  // the free list has one producer at a time
    int m_made = 0;          // buffers made so far; only getData's thread writes it
    // Every buffer ever made, for the destructor (buffers may be out at
    // close: the stream frees those it still holds back into the pool).
    GameVideoDecoderData* m_all[kMaxBuffers] = {};
};

}  // namespace cg::client::game
