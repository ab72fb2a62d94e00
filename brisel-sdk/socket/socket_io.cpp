/*
 * Wraps the system calls and the watch registration that sockets share. Failed calls become
 * negative transport codes, while sendOnce passes a byte count through. A read that would block
 * goes to watchPendingRead, which registers through watchDescriptor with the calling thread's
 * pump. No state is kept here; descriptor, controller and watcher come from the caller.
 */
#include "brisel-sdk/socket/socket_io.h"

#include "brisel-sdk/base/message_loop/message_loop.h"
#include "brisel-sdk/log/log.h"
#include "brisel-sdk/socket/map_system_error.h"
#include "brisel-sdk/common/brisel_errors.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace brisel {

Lite::MessagePumpLibevent* currentPump() {
    Lite::MessageLoop* loop = Lite::MessageLoop::current();
    return loop ? loop->libeventPump() : nullptr;
}

int openSystemSocket(int family, int type, int protocol, int* fd) {
    *fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    const int error = errno;  // the log line below must not change it
    // A failed open logs 4294967295, which is -1 as unsigned.
    BRISEL_LOGD("Open fd_ %u\n", static_cast<unsigned>(*fd));
    return *fd < 0 ? MapSystemError(error) : kSocketOk;
}

int connectSystemSocket(int fd, const SocketAddr& address) {
    SocketAddr target = address;
    sockaddr_in peer{};
    target.toSockaddrIn(&peer);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    } while (rc != 0 && errno == EINTR);
    return rc != 0 ? MapSystemError(errno) : kSocketOk;
}

int sendOnce(int fd, const uint8_t* data, int length) {
    if (fd < 0) return kSocketErrNotOpen;
    // A null data pointer passes with length 0, which on a UDP socket sends an empty datagram.
    if (length < 0 || (!data && length > 0)) return kSocketErrInvalidArgument;
    ssize_t n;
    do {
        n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? MapSystemError(errno) : static_cast<int>(n);
}

bool watchDescriptor(int fd, Lite::MessagePumpLibevent::Mode mode,
                     Lite::MessagePumpLibevent::FdWatchController* controller,
                     Lite::MessagePumpLibevent::Watcher* watcher) {
    Lite::MessagePumpLibevent* pump = currentPump();
    // Without a pump the registration is skipped and the result is false, which watchPendingRead
    // reports as kSocketErrWatchFailed.
    return pump && pump->WatchFileDescriptor(fd, true, mode, controller, watcher);
}

int watchPendingRead(int fd, Lite::MessagePumpLibevent::FdWatchController* controller,
                     Lite::MessagePumpLibevent::Watcher* watcher) {
    if (!watchDescriptor(fd, Lite::MessagePumpLibevent::WATCH_READ, controller, watcher)) {
        BRISEL_LOGE("Fail to watchFileDescriptor\n");
        return kSocketErrWatchFailed;
    }
    // Negative although the watch is armed, so callers must test for this code before treating the
    // result as a failure.
    return kSocketErrIoPending;
}

}  // namespace brisel
