/*
 * Gathers the pieces of an answer into one contiguous, growing byte buffer. The vector's size
 * serves as the capacity, while m_length marks how much of it holds content.
 */
#include "outside/lumeta/lumeta_response_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "outside/lumeta/lumeta_print.h"

namespace lumeta {

ResponseBuffer::ResponseBuffer() : m_data(kInitialCapacity, 0) {}

bool ResponseBuffer::append(const uint8_t* data, size_t size) {
    const size_t available = m_data.size() - m_length;
    lumeta_print(6, "[lumeta]Requesting %d bytes, %d available", static_cast<int>(size),
                 static_cast<int>(available));
    if (size > available) {
        // Doubling the larger value always makes room, since m_length never exceeds the old
        // capacity. With 2000 of 2048 bytes used, a piece of 100 gives 4096 and a piece of 5000
        // gives 10000.
        const size_t grown = 2 * std::max(m_data.size(), size);
        lumeta_print(6, "[lumeta]Growing buffer from %d to %d bytes", static_cast<int>(m_data.size()),
                     static_cast<int>(grown));
        try {
            m_data.resize(grown, 0);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    }
    if (size > 0) std::memcpy(m_data.data() + m_length, data, size);
    m_length += size;
    return true;
}

}  // namespace lumeta
