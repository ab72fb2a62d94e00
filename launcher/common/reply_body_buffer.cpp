/*
 * Collects a reply body in a string under a fixed cap, with the lock held in each read of the
 * state and each write. A write that does not fit stores nothing and sets the overflow flag, which
 * is not cleared again; a single byte then reports eof, a block an exception.
 */
#include "launcher/common/reply_body_buffer.h"

#include <stdexcept>

namespace MORVA {
namespace Common {

ReplyBodyBuffer::ReplyBodyBuffer(size_t capBytes)
    : streambuf_state_manager<uint8_t>(std::ios_base::out), m_capBytes(capBytes) {}

ReplyBodyBuffer::~ReplyBodyBuffer() { this->_close_write().wait(); }

std::string ReplyBodyBuffer::Text() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bytes;
}

size_t ReplyBodyBuffer::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bytes.size();
}

bool ReplyBodyBuffer::Overflowed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_overflowed;
}

pplx::task<ReplyBodyBuffer::int_type> ReplyBodyBuffer::_putc(uint8_t ch) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bytes.size() >= m_capBytes) {
        m_overflowed = true;
        return pplx::task_from_result<int_type>(traits::eof());
    }
    m_bytes.push_back(static_cast<char>(ch));
    return pplx::task_from_result<int_type>(ch);
}

pplx::task<size_t> ReplyBodyBuffer::_putn(const uint8_t* ptr, size_t count) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The stored size never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and
    // 8 bytes held, a block of 3 fails whole because only 2 fit.
    if (count > m_capBytes - m_bytes.size()) {
        m_overflowed = true;
        return pplx::task_from_exception<size_t>(std::make_exception_ptr(
            std::length_error("reply body over " + std::to_string(m_capBytes) + " bytes")));
    }
    m_bytes.append(reinterpret_cast<const char*>(ptr), count);
    return pplx::task_from_result(count);
}

}  // namespace Common
}  // namespace MORVA
