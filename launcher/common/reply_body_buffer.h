#pragma once

// A write-only stream buffer for a reply body that keeps at most a fixed
// number of bytes. The HTTP client writes the body into it as it arrives; a
// write past the cap fails, which ends the exchange (the connection is
// dropped), so a peer can never make the process hold more than the cap.
//
// Threads: the HTTP client writes on its threads while the owner may read
// the state; every member takes the buffer's lock.

#include <cpprest/astreambuf.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace MORVA {
namespace Common {

class ReplyBodyBuffer : public Concurrency::streams::details::streambuf_state_manager<uint8_t> {
public:
    explicit ReplyBodyBuffer(size_t capBytes);
    ~ReplyBodyBuffer() override;

    // The bytes kept so far.
    std::string Text() const;
    size_t Size() const;
    // A write went past the cap.
    bool Overflowed() const;

protected:
    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return static_cast<pos_type>(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return static_cast<pos_type>(traits::eof());
    }
    bool acquire(uint8_t*& ptr, size_t& count) override {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, size_t) override {}

    pplx::task<int_type> _putc(uint8_t ch) override;
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override;

    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(uint8_t*, size_t) override { return 0; }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}

private:
    const size_t m_capBytes;
    mutable std::mutex m_lock;  // guards the two below
    std::string m_bytes;
    bool m_overflowed = false;
};

}  // namespace Common
}  // namespace MORVA
