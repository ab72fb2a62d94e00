#pragma once

#include <cstdint>
#include <memory>

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/socket_addr.h"

namespace brisel {

class Socket;

// Completions of a socket's asynchronous work. Implemented by the connections;
// the socket holds its callback weakly, so a callback that is gone turns every
// completion into a no-op. All calls arrive on the input/output thread.
class ISocketCallback {
public:
    virtual ~ISocketCallback() = default;
    // A pending read or the write watch failed with a transport code.
    virtual void OnSocketError(Socket* socket, int code) = 0;
    // A pending read completed; its bytes are in the buffer given to Read.
    virtual void OnDataRead(Socket* socket) = 0;
    // The socket became writable: a connect completed, or a blocked or
    // partial write may go on.
    virtual void OnDataCanWrite(Socket* socket) = 0;
};

// One non-blocking system socket. Results are transport codes
// (socket_errors.h): a count or 0 on success, negative on failure, -12001 when
// the operation completes later through the callback.
//
// Threads: Open, Read, Write, Close and every callback run on the input/output
// thread (Read and Write register their watches with that thread's pump).
class Socket {
public:
    virtual ~Socket() = default;
    // Makes and configures the system socket of the address family (AF_INET).
    virtual int Open(int family) = 0;
    // Binding to a numbered network is not available here: -12041.
    virtual int bindToNetwork(int64_t networkId) = 0;
    virtual int Connect(const SocketAddr& address) = 0;
    // Bytes sent (possibly fewer than length), or a code.
    virtual int Write(const uint8_t* data, int length) = 0;
    // Bytes read into the start of buffer (its length is set), or a code. On
    // -12001 the socket keeps the buffer and fills it when data arrives, then
    // calls OnDataRead once; the caller reads again to go on receiving.
    virtual int Read(const std::shared_ptr<DataWrapper>& buffer) = 0;
    virtual void Close() = 0;
    // The system descriptor, -1 when closed.
    virtual int fd() const = 0;
};

}  // namespace brisel
