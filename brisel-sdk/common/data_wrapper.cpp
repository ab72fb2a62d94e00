/*
 * Manages the malloc block behind DataWrapper; capacity is set only after an allocation succeeds,
 * so a failed one leaves null data and capacity 0.
 */
#include "brisel-sdk/common/data_wrapper.h"

#include <cstdlib>
#include <cstring>

namespace brisel {

DataWrapper::DataWrapper(int size) {
    if (size <= 0) return;
    m_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (m_data != nullptr) m_capacity = size;
}

DataWrapper::~DataWrapper() {
    std::free(m_data);
    m_data = nullptr;
    m_capacity = m_length = m_offset = 0;
}

void DataWrapper::assign(const void* src, int n) {
    // With n == 0 the copy is skipped, so an empty wrapper's null block never reaches memcpy.
    if (n > 0) std::memcpy(m_data, src, static_cast<size_t>(n));
    m_length = n;
    m_offset = 0;
}

bool DataWrapper::resize(int size) {
    if (size <= 0 || size == m_capacity) return false;
    // Freed before the new allocation, so the old contents are gone even if malloc then fails.
    std::free(m_data);
    m_capacity = m_length = m_offset = 0;
    m_data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (m_data == nullptr) return false;
    m_capacity = size;
    return true;
}

}  // namespace brisel
