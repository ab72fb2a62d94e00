#pragma once

// A fixed-size byte ring between the thread that receives game sound and
// the output thread that plays it. A write or read moves all its bytes or
// none. Every operation takes the ring's own mutex, so one writer and one
// reader may use it at once.

#include <cstdint>
#include <memory>
#include <mutex>

class AudioRingBuffer {
public:
    // Null for a capacity of 0 or below, or when memory fails.
    static AudioRingBuffer* create(int64_t capacity);
    // Frees the storage and the ring itself.
    void destroy();

    // count bytes, or 0 (nothing written) when data is null, count is not
    // positive or count exceeds the free space.
    int64_t write(const void* data, int64_t count);
    // count bytes, or 0 (nothing read) when destination is null, count is
    // not positive or count exceeds the bytes held.
    int64_t read(void* destination, int64_t count);

    int64_t freeSpace();
    int64_t capacity() const { return m_capacity; }
    int64_t size();  // bytes held

private:
    AudioRingBuffer(int64_t capacity, std::unique_ptr<uint8_t[]> storage);

    const int64_t m_capacity;
    int64_t m_size = 0;
    std::mutex m_mutex;
    std::unique_ptr<uint8_t[]> m_storage;
    int64_t m_readPos = 0;
    int64_t m_writePos = 0;
};
