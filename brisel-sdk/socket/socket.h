#pragma once

#include <cstdint>
#include <memory>

#include "brisel-sdk/common/data_wrapper.h"
#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/common/brisel_errors.h"

namespace brisel {

class DatagramBatch;
class Socket;

// Completions of a socket's asynchronous work. Implemented by the connections;
// the socket holds its callback weakly, so a callback that is gone turns every
// completion into a no-op. All calls arrive on the input/output thread.
class ISocketCallback {
public:
    virtual ~ISocketCallback() = default;
    // A pending read or the write watch failed with a transport code.
    virtual void OnSocketError(Socket* socket, int code) = 0;
    // A pending read completed; its bytes are in the buffer given to Read
    // (or the datagrams in the batch given to ReadBatch).
    virtual void OnDataRead(Socket* socket) = 0;
    // The socket became writable: a connect completed, or a blocked or
    // partial write may go on.
    virtual void OnDataCanWrite(Socket* socket) = 0;
};

// One non-blocking system socket. Results are transport codes
// (brisel_errors.h): a count or 0 on success, negative on failure, -12001 when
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
    // Datagram sockets: several datagrams per system call. Other sockets
    // answer kSocketErrNotSupported.
    //
    // Reads up to batch->capacity() waiting datagrams into the batch (its
    // size set; empty datagrams may stay as slots of length 0): how many
    // slots were filled, -12001 when none was waiting, or a code. From the
    // first call on, the socket keeps the last batch given and a read watch:
    // whenever datagrams wait while the caller is not reading, it fills the
    // batch and calls OnDataRead, until Close or an error (reported once,
    // through the result or OnSocketError, and ending the watch). So a
    // caller may stop reading after a batch that was not full.
    virtual int ReadBatch(const std::shared_ptr<DatagramBatch>& batch) { return kSocketErrNotSupported; }
    // Sends the datagrams of batch from index `from` on, in as few calls as
    // the system allows: how many went (from `from` on, stopping before the
    // first that could not be sent), or the code of datagram `from` when it
    // could not be sent. The system drops the error of a call that had sent
    // part of its datagrams; the next datagram meets the next one.
    virtual int WriteBatch(const DatagramBatch& batch, int from) { return kSocketErrNotSupported; }
    virtual void Close() = 0;
    // The system descriptor, -1 when closed.
    virtual int fd() const = 0;
};

}  // namespace brisel
