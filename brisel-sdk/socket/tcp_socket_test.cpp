#include "brisel-sdk/socket/tcp_socket.h"

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_factory.h"
#include "brisel-sdk/socket/socket_env_test_support.h"
#include "brisel-sdk/socket/socket_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace brisel {
namespace {

using testing::runOnIo;
using testing::SocketEvents;
using testing::waitUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::NetThreadEnvironment);

class TcpSocketTest : public ::testing::Test {
protected:
    // Opens a socket and connects it to the listener; returns the accepted
    // peer descriptor once the socket reported writable.
    int connectToListener() {
        m_socket = getTCPSocketFactory()->create(m_events);
        int result = 1;
        runOnIo([&] {
            result = m_socket->Open(AF_INET);
            if (result == 0) result = m_socket->Connect(SocketAddr("127.0.0.1", m_listener.port()));
        });
        EXPECT_TRUE(result == 0 || result == kSocketErrIoPending) << result;
        int peer = m_listener.accept();
        EXPECT_TRUE(waitUntil([&] { return m_events->writables() == 1; }));
        return peer;
    }

    void TearDown() override {
        if (m_socket) runOnIo([&] { m_socket.reset(); });
    }

    testing::LoopbackListener m_listener;
    std::shared_ptr<SocketEvents> m_events = std::make_shared<SocketEvents>();
    std::shared_ptr<Socket> m_socket;
};

TEST_F(TcpSocketTest, PendingReadCompletesOnceWithThePeersBytes) {
    int peer = connectToListener();
    auto buffer = std::make_shared<DataWrapper>(64);
    int result = 0;
    runOnIo([&] { result = m_socket->Read(buffer); });
    EXPECT_EQ(result, kSocketErrIoPending);

    ASSERT_TRUE(testing::writeFully(peer, "hello", 5));
    ASSERT_TRUE(waitUntil([&] { return m_events->reads() == 1; }));
    runOnIo([&] {
        EXPECT_EQ(buffer->length(), 5);
        EXPECT_EQ(std::memcmp(buffer->data(), "hello", 5), 0);
    });

    // One-shot: more bytes without a new Read are not reported.
    ASSERT_TRUE(testing::writeFully(peer, "again", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_events->reads(), 1);
    runOnIo([&] { result = m_socket->Read(buffer); });
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(m_events->errors().empty());
    ::close(peer);
}

TEST_F(TcpSocketTest, PeerCloseIsReportedAsClosedCode) {
    int peer = connectToListener();
    auto buffer = std::make_shared<DataWrapper>(64);
    int result = 0;
    runOnIo([&] { result = m_socket->Read(buffer); });
    ASSERT_EQ(result, kSocketErrIoPending);

    ::close(peer);  // while the read is pending
    ASSERT_TRUE(waitUntil([&] { return !m_events->errors().empty(); }));
    EXPECT_EQ(m_events->errors(), std::vector<int>{kSocketErrPeerClosed});

    runOnIo([&] { result = m_socket->Read(buffer); });  // after the close: at once
    EXPECT_EQ(result, kSocketErrPeerClosed);
    EXPECT_EQ(m_events->reads(), 0);
}

TEST_F(TcpSocketTest, WriteToResetPeerGivesResetCodeWithoutSigpipe) {
    int peer = connectToListener();
    linger hard{1, 0};  // close with a reset
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(peer);

    std::vector<uint8_t> chunk(4096, 0x5A);
    int result = 0;
    // The first write may still be accepted before the reset arrives; the
    // process must survive every one of them (no SIGPIPE).
    ASSERT_TRUE(waitUntil([&] {
        runOnIo([&] { result = m_socket->Write(chunk.data(), static_cast<int>(chunk.size())); });
        return result < 0 && result != kSocketErrIoPending;
    }));
    EXPECT_EQ(result, kSocketErrConnectionReset);
}

TEST_F(TcpSocketTest, PartialWriteReturnsThePartAndLaterOneWritableNotice) {
    int peer = connectToListener();
    const int kBig = 32 * 1024 * 1024;  // more than the system buffers of both sides hold
    std::vector<uint8_t> data(kBig, 0x33);
    int result = 0;
    runOnIo([&] { result = m_socket->Write(data.data(), kBig); });
    ASSERT_GT(result, 0);
    ASSERT_LT(result, kBig);
    EXPECT_EQ(m_events->writables(), 1);  // the connect's notice only

    std::vector<uint8_t> sink(result);
    ASSERT_TRUE(testing::readFully(peer, sink.data(), sink.size()));
    ASSERT_TRUE(waitUntil([&] { return m_events->writables() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_events->writables(), 2);  // fires once per registration
    ::close(peer);
}

TEST_F(TcpSocketTest, RefusedConnectIsAnErrorNotAWritableNotice) {
    m_socket = getTCPSocketFactory()->create(m_events);
    int port = testing::closedLoopbackPort();
    int result = 1;
    runOnIo([&] {
        result = m_socket->Open(AF_INET);
        if (result == 0) result = m_socket->Connect(SocketAddr("127.0.0.1", port));
    });
    if (result == kSocketErrIoPending || result == 0) {
        ASSERT_TRUE(waitUntil([&] { return !m_events->errors().empty(); }));
        EXPECT_EQ(m_events->errors(), std::vector<int>{kSocketErrConnectionRefused});
    } else {
        EXPECT_EQ(result, kSocketErrConnectionRefused);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_events->writables(), 0);
}

TEST_F(TcpSocketTest, SocketDestroyedBeforeItsConnectTaskRunsIsLeftAlone) {
    // Hold the input/output thread so that the connect's watch task waits
    // behind the task that lets the socket go (on that thread, where
    // sockets end).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::shared_ptr<Socket> socket = getTCPSocketFactory()->create(m_events);
    int opened = -1;
    runOnIo([&] { opened = socket->Open(AF_INET); });
    ASSERT_EQ(opened, 0);
    NetThread::PostTask(NetThread::IO, [released, &socket] {
        released.wait();
        socket.reset();
    });
    int result = socket->Connect(SocketAddr("127.0.0.1", m_listener.port()));  // any thread may connect
    EXPECT_TRUE(result == 0 || result == kSocketErrIoPending);
    release.set_value();
    runOnIo([] {});
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(m_events->writables(), 0);
    EXPECT_TRUE(m_events->errors().empty());
}

TEST_F(TcpSocketTest, CompletionWithTheCallbackGoneDoesNothing) {
    int peer = connectToListener();
    auto buffer = std::make_shared<DataWrapper>(64);
    runOnIo([&] { EXPECT_EQ(m_socket->Read(buffer), kSocketErrIoPending); });
    std::weak_ptr<SocketEvents> weak = m_events;
    m_events.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(testing::writeFully(peer, "x", 1));
    // The read completes into the buffer, and nobody is told.
    ASSERT_TRUE(waitUntil([&] {
        int length = 0;
        runOnIo([&] { length = buffer->length(); });
        return length == 1;
    }));
    ::close(peer);
}

}  // namespace
}  // namespace brisel
