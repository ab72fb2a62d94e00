#pragma once

#include "brisel-sdk/base/message_loop/message_pump_libevent.h"
#include "brisel-sdk/common/socket_addr.h"

#include <cstdint>

// System calls shared by the TCP and UDP sockets: each retries on EINTR and
// gives a transport code (brisel_errors.h) through MapSystemError. Call them
// on the input/output thread, like the sockets themselves.
namespace brisel {

// The libevent pump of the calling thread's loop; null off the input/output
// thread.
Lite::MessagePumpLibevent* currentPump();

// Makes a close-on-exec system socket into *fd (logged at debug level);
// kSocketOk, or the mapped error with *fd left negative.
int openSystemSocket(int family, int type, int protocol, int* fd);

// Starts a connect of fd to the IPv4 address and port of address: kSocketOk,
// or the mapped error (kSocketErrIoPending for a connect still in progress).
int connectSystemSocket(int fd, const SocketAddr& address);

// One send of length bytes with MSG_NOSIGNAL (a closed peer gives a code,
// never SIGPIPE): the bytes sent, possibly fewer than length, or a code.
int sendOnce(int fd, const uint8_t* data, int length);

// Arms a persistent watch of fd on the current pump in mode (WATCH_READ or
// WATCH_WRITE); false off the input/output thread or when the pump refuses.
bool watchDescriptor(int fd, Lite::MessagePumpLibevent::Mode mode,
                     Lite::MessagePumpLibevent::FdWatchController* controller,
                     Lite::MessagePumpLibevent::Watcher* watcher);

// Arms the read watch of a read that would block: kSocketErrIoPending once
// armed (the caller then keeps its buffer), kSocketErrWatchFailed (logged)
// otherwise.
int watchPendingRead(int fd, Lite::MessagePumpLibevent::FdWatchController* controller,
                     Lite::MessagePumpLibevent::Watcher* watcher);

}  // namespace brisel
