#pragma once

#include <memory>
#include <string>

#include "brisel-sdk/common/data_wrapper.h"

namespace brisel {

class Connection;

// What a connection reports to its session. Every call names the connection
// it concerns and arrives on the input/output thread.
class IConnectionCallback {
public:
    virtual ~IConnectionCallback() = default;
    // A received chunk; the receiver keeps the buffer (the connection reads on
    // into another one). A non-zero result is an error that ends the
    // connection.
    virtual int onRecv(Connection* connection, const std::shared_ptr<DataWrapper>& buffer) = 0;
    // Every state change, also one to the same state (ConnectionState).
    virtual void onStateChanged(Connection* connection, int state) = 0;
    virtual void onError(Connection* connection, int code, const std::string& message) = 0;
    // The end of one receive round, also after an error.
    virtual void onReadDone(Connection* connection) = 0;
};

}  // namespace brisel
