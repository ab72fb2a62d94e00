/*
 * Sets and reads options of a socket descriptor that the caller passes in. The setters give false
 * on failure and leave the descriptor open, so the caller decides whether to go on. The getters
 * for buffer size and port use -1 for failure, while GetSocketError returns a plain errno value.
 */
#include "brisel-sdk/socket/socket_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "brisel-sdk/log/log.h"

namespace brisel {

bool SetRecvBuffer(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
        BRISEL_LOGW("set socket option of SO_RCVBUF failed\n");
        return false;
    }
    return true;
}

bool SetTcpNoDelay(int fd) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        BRISEL_LOGW("set socket option of TCP_NODELAY failed\n");
        return false;
    }
    return true;
}

bool SetTcpKeepAlive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        BRISEL_LOGW("set socket option of SO_KEEPALIVE failed\n");
        return false;
    }
    return true;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Adds the flag to those read above, since F_SETFL would otherwise clear the other status
    // flags.
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int GetRecvBuffer(int fd) {
    int bytes = 0;
    socklen_t len = sizeof(bytes);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return -1;
    // Linux stores twice the size asked for, so 65536 set above can read back as 131072.
    return bytes;
}

int GetSocketPortByV4(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.ss_family != AF_INET) {
        return -1;
    }
    // The port is in network byte order: bytes 0x1F 0x90 give 8080.
    int port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    BRISEL_LOGI("GetSocketPortByV4 client_port:%d\n", port);
    return port;
}

int GetSocketError(int fd) {
    int error = 0;
    socklen_t len = sizeof(error);
    // Reading SO_ERROR also clears it, so a second call can return 0.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

}  // namespace brisel
