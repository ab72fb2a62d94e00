#pragma once

// Blocking socket writes for test peers and test bodies.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace test_support {

// Sends all len bytes on a blocking socket, retrying on EINTR; false once the
// peer is gone or the send fails (MSG_NOSIGNAL: never SIGPIPE).
inline bool writeAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace test_support
