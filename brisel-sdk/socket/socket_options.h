#pragma once

namespace brisel {

// Receive buffer asked for on every transport socket, in bytes.
constexpr int kSocketRecvBufferBytes = 2097152;

// Socket options of the transport's sockets. Each works on an open
// descriptor; the Set* functions return true on success and log a warning
// line on failure.
bool SetRecvBuffer(int fd, int bytes);
bool SetTcpNoDelay(int fd);
bool SetTcpKeepAlive(int fd);
// O_NONBLOCK on; false when fcntl fails.
bool SetNonBlocking(int fd);

// The receive buffer the system granted, in bytes, or -1.
int GetRecvBuffer(int fd);
// The local port of an IPv4 socket (logged at info level), or -1 when the
// socket has no IPv4 local address.
int GetSocketPortByV4(int fd);
// The pending error of the socket (SO_ERROR, an errno value) and clears it;
// the errno of getsockopt itself when that fails.
int GetSocketError(int fd);

}  // namespace brisel
