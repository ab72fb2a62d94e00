#pragma once

// The bytes of one answer as the collector sends them, collected until the
// service closes the connection. Starts with 2048 zeroed bytes of capacity;
// when a piece does not fit, the capacity becomes twice the larger of the
// old capacity and the piece.
//
// Threads: one user at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeta {

class ResponseBuffer {
public:
    static constexpr size_t kInitialCapacity = 2048;

    ResponseBuffer();

    // Appends size bytes, growing first when they do not fit; false (the
    // content unchanged) when the memory cannot be had.
    bool append(const uint8_t* data, size_t size);
    // Forgets the content; the capacity stays.
    void clear() { m_length = 0; }

    const uint8_t* data() const { return m_data.data(); }
    size_t size() const { return m_length; }
    size_t capacity() const { return m_data.size(); }

private:
    std::vector<uint8_t> m_data;  // capacity() bytes, the first m_length in use
    size_t m_length = 0;
};

}  // namespace lumeta
