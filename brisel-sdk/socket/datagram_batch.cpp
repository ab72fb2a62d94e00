/*
 * Fixed-slot storage for datagrams: append copies each one into the slot at m_size and records its
 * length beside it.
 */
#include "brisel-sdk/socket/datagram_batch.h"

#include <cstring>

namespace brisel {

DatagramBatch::DatagramBatch(int capacity, int datagramBytes)
    : m_capacity(capacity > 0 ? capacity : 1),
      m_datagramBytes(datagramBytes > 0 ? datagramBytes : 1),
      m_storage(new uint8_t[static_cast<size_t>(m_capacity) * m_datagramBytes]),
      m_lengths(new int[m_capacity]()) {}

bool DatagramBatch::append(const uint8_t* bytes, int length) {
    // A null pointer is accepted with length 0, which still uses up a slot.
    if (full() || length < 0 || length > m_datagramBytes || (!bytes && length > 0)) return false;
    if (length > 0) std::memcpy(slot(m_size), bytes, static_cast<size_t>(length));
    m_lengths[m_size] = length;
    ++m_size;
    return true;
}

}  // namespace brisel
