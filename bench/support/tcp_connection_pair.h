#pragma once

#include <memory>

#include <unistd.h>

#include "bench/support/counting_callback.h"
#include "brisel-sdk/base/brisel_sdk.h"
#include "brisel-sdk/common/socket_addr.h"
#include "brisel-sdk/connection/tcp_connection.h"
#include "brisel-sdk/socket/socket_factory.h"
#include "brisel-sdk/socket/socket_test_support.h"

namespace bench {

// One TcpConnection of ours on the io thread, and the accepted blocking
// descriptor of the peer side (owned by the pair until closeTcpPair).
struct TcpPair {
    std::shared_ptr<brisel::TcpConnection> connection;
    std::shared_ptr<CountingCallback> callback;
    int peer = -1;
};

// Opens the connection to the listener on the io thread and waits until it
// reports connected; false when it never does.
inline bool openTcpPair(brisel::testing::LoopbackListener& listener, TcpPair& pair) {
    std::shared_ptr<brisel::MemoryPool<brisel::DataWrapper>> pool = brisel::bufferPool();
    pair.callback = std::make_shared<CountingCallback>(pool);
    pair.connection = std::make_shared<brisel::TcpConnection>(pool, brisel::getTCPSocketFactory());
    pair.connection->setCallback(pair.callback);
    brisel::testing::runOnIo(
        [&] { pair.connection->open(brisel::SocketAddr("127.0.0.1", listener.port()), 5000); });
    pair.peer = listener.accept();
    return brisel::testing::waitUntil([&] { return pair.callback->m_state == brisel::kConnStateConnected; });
}

// Closes and drops the connection on the io thread, then the peer descriptor.
inline void closeTcpPair(TcpPair& pair) {
    brisel::testing::runOnIo([&] {
        pair.connection->close();
        pair.connection.reset();
    });
    ::close(pair.peer);
}

}  // namespace bench
