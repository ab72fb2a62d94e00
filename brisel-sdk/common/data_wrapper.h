#pragma once

#include <cstdint>

namespace brisel {

// An owned heap byte block with a used length and a read offset. Not copied;
// shared as std::shared_ptr<DataWrapper>. Not thread-safe: one thread uses a
// wrapper at a time (queues hand it over).
class DataWrapper {
public:
    DataWrapper() = default;
    // Allocates size bytes when size > 0; stays empty (not valid) otherwise or
    // when the allocation fails.
    explicit DataWrapper(int size);
    ~DataWrapper();

    DataWrapper(const DataWrapper&) = delete;
    DataWrapper& operator=(const DataWrapper&) = delete;

    uint8_t* data() const { return m_data; }
    int capacity() const { return m_capacity; }
    int length() const { return m_length; }

    // Bytes in use; also rewinds the read offset.
    void setLength(int n) {
        m_length = n;
        m_offset = 0;
    }
    bool isValid() const { return m_data != nullptr; }

    // Copies n bytes to the start of the block. The caller guarantees
    // 0 <= n <= capacity().
    void assign(const void* src, int n);

    // Replaces the block by a new one of size bytes; contents, length and
    // offset are lost. False, changing nothing, when size <= 0 or size equals
    // the capacity; false with an empty wrapper when the allocation fails.
    bool resize(int size);

    uint8_t* current() const { return m_data + m_offset; }
    void advance(int n) { m_offset += n; }
    int remaining() const { return m_length - m_offset; }

private:
    uint8_t* m_data = nullptr;
    int m_capacity = 0;  // bytes allocated
    int m_length = 0;    // bytes in use
    int m_offset = 0;    // read position inside the used bytes
};

}  // namespace brisel
