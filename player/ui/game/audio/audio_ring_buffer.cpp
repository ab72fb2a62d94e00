/*
 * Copies bytes into and out of a circular store in at most two pieces, one up to the end of the
 * storage and one from its start. m_size is kept apart from the two positions because equal
 * positions can mean either an empty or a full ring.
 */
#include "player/ui/game/audio/audio_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

AudioRingBuffer* AudioRingBuffer::create(int64_t capacity) {
    if (capacity <= 0) return nullptr;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
    if (!storage) return nullptr;
    return new (std::nothrow) AudioRingBuffer(capacity, std::move(storage));
}

AudioRingBuffer::AudioRingBuffer(int64_t capacity, std::unique_ptr<uint8_t[]> storage)
    : m_capacity(capacity), m_storage(std::move(storage)) {}

void AudioRingBuffer::destroy() { delete this; }

int64_t AudioRingBuffer::write(const void* data, int64_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comparing by subtraction keeps a huge count from overflowing, as m_size + count could.
    if (!data || count <= 0 || count > m_capacity - m_size) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    // With capacity 16, m_writePos 10 and count 10, first is 6, the other 4 bytes go to the start
    // and m_writePos becomes 4. Without a wrap the second copy has length 0.
    const int64_t first = std::min(count, m_capacity - m_writePos);
    std::memcpy(m_storage.get() + m_writePos, in, static_cast<size_t>(first));
    std::memcpy(m_storage.get(), in + first, static_cast<size_t>(count - first));
    m_writePos = (m_writePos + count) % m_capacity;
    m_size += count;
    return count;
}

int64_t AudioRingBuffer::read(void* destination, int64_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!destination || count <= 0 || count > m_size) return 0;
    auto* out = static_cast<uint8_t*>(destination);
    const int64_t first = std::min(count, m_capacity - m_readPos);
    std::memcpy(out, m_storage.get() + m_readPos, static_cast<size_t>(first));
    std::memcpy(out + first, m_storage.get(), static_cast<size_t>(count - first));
    m_readPos = (m_readPos + count) % m_capacity;
    m_size -= count;
    return count;
}

int64_t AudioRingBuffer::freeSpace() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity - m_size;
}

int64_t AudioRingBuffer::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}
