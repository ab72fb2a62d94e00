/*
 * Copies bytes out of another process and builds NUL-terminated text on top of such a reader. Both
 * loops cut their requests at page ends, so that an unreadable page does not lose the readable
 * ones before it. ProcessMemoryReader bundles up to 256 pieces into one system call, while
 * readRemoteText asks for one piece at a time and so stops in the page that holds the terminator.
 */
#include "crashpost/info/remote_memory.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace crashpost {

size_t ProcessMemoryReader::read(uint64_t address, void* out, size_t bytes) {
    // One remote element per page: the kernel never splits an element, so a
    // single element would give all or nothing.
    constexpr size_t kElementsPerCall = 256;
    auto* target = static_cast<char*>(out);
    size_t done = 0;
    m_lastError = 0;
    while (done < bytes) {
        iovec remote[kElementsPerCall];
        size_t elements = 0;
        size_t batch = 0;
        uint64_t at = address + done;
        while (elements < kElementsPerCall && done + batch < bytes) {
            if (at < address) {  // wrapped past the top of the address space
                m_lastError = EFAULT;
                return done;
            }
            // Only the first piece can start inside a page: 5000 bytes from 0x1FF0 become pieces
            // of 16, 4096 and 888.
            size_t inPage = kRemotePageBytes - static_cast<size_t>(at % kRemotePageBytes);
            size_t take = std::min(inPage, bytes - done - batch);
            remote[elements].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(at));
            remote[elements].iov_len = take;
            ++elements;
            batch += take;
            at += take;
        }
        iovec local{target + done, batch};
        ssize_t got = process_vm_readv(m_pid, &local, 1, remote, elements, 0);
        if (got < 0) {
            // `done` has not moved yet, so the next round rebuilds the same batch.
            if (errno == EINTR) continue;
            m_lastError = errno;
            return done;
        }
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < batch) {
            m_lastError = EFAULT;
            return done;
        }
    }
    return done;
}

std::string readRemoteText(IRemoteMemory& memory, uint64_t address, size_t maxBytes, bool* cut,
                           bool* unreadable) {
    if (cut != nullptr) *cut = false;
    if (unreadable != nullptr) *unreadable = false;
    std::string text;
    std::vector<char> chunk(kRemotePageBytes);
    uint64_t at = address;
    while (text.size() < maxBytes) {
        size_t want = kRemotePageBytes - static_cast<size_t>(at % kRemotePageBytes);
        want = std::min(want, maxBytes - text.size());
        if (at + want < at) want = static_cast<size_t>(UINT64_MAX - at);  // the top of the address space
        size_t got = want != 0 ? memory.read(at, chunk.data(), want) : 0;
        if (got > want) got = want;  // a reader that breaks its contract
        const char* end = static_cast<const char*>(memchr(chunk.data(), '\0', got));
        if (end != nullptr) {
            text.append(chunk.data(), static_cast<size_t>(end - chunk.data()));
            return text;
        }
        text.append(chunk.data(), got);
        // A want of 0 occurs at the very top address and has to end the loop too, since no further
        // round could make progress.
        if (got < want || want == 0) {
            if (unreadable != nullptr) *unreadable = true;
            return text;
        }
        at += got;
    }
    // The byte after the cap is not looked at, so a text of exactly maxBytes bytes counts as cut,
    // and a cap of 0 gives an empty, cut text without reading.
    if (cut != nullptr) *cut = true;
    return text;
}

}  // namespace crashpost
