#pragma once

#include <cstdint>
#include <memory>

namespace brisel {

// A fixed set of datagram slots that one system call fills or empties:
// UDPSocket::ReadBatch reads up to capacity() datagrams into it with one
// recvmmsg, UDPSocket::WriteBatch sends the datagrams held with sendmmsg.
//
// Slot i holds datagram i of the batch (length(i) bytes of datagramBytes()).
// A read keeps the system's order and may leave empty datagrams as slots of
// length 0, which carry nothing for any user and are skipped.
//
// Not thread-safe; used on the input/output thread with its socket. Owned by
// the caller of the socket; the socket keeps a pending read's batch by shared
// ownership until the read completes.
class DatagramBatch {
public:
    DatagramBatch(int capacity, int datagramBytes);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    int capacity() const { return m_capacity; }
    int datagramBytes() const { return m_datagramBytes; }
    // Datagrams held: slots 0..size()-1.
    int size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool full() const { return m_size == m_capacity; }

    const uint8_t* data(int i) const { return m_storage.get() + static_cast<size_t>(i) * m_datagramBytes; }
    int length(int i) const { return m_lengths[i]; }

    // Copies one datagram into the next slot; false (nothing held) when the
    // batch is full or the datagram is longer than a slot.
    bool append(const uint8_t* bytes, int length);
    void clear() { m_size = 0; }

    // For the socket's reads: the room of slot i, and the outcome of a read
    // (slots 0..count-1 hold datagrams of the lengths set).
    uint8_t* slot(int i) { return m_storage.get() + static_cast<size_t>(i) * m_datagramBytes; }
    void setLength(int i, int length) { m_lengths[i] = length; }
    void setSize(int count) { m_size = count; }

private:
    const int m_capacity;
    const int m_datagramBytes;
    int m_size = 0;
    std::unique_ptr<uint8_t[]> m_storage;  // capacity x datagramBytes
    std::unique_ptr<int[]> m_lengths;      // bytes of each slot
};

}  // namespace brisel
