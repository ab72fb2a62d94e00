#include "brisel-sdk/socket/udp_socket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>

#include "brisel-sdk/socket/socket_errors.h"
#include "brisel-sdk/socket/socket_factory.h"
#include "brisel-sdk/socket/socket_test_env.h"
#include "brisel-sdk/socket/socket_test_support.h"

namespace brisel {
namespace {

using testing::runOnIo;
using testing::waitUntil;

// A UDP peer bound on 127.0.0.1, connected to the socket under test.
class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(m_peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        socklen_t len = sizeof(addr);
        getsockname(m_peer, reinterpret_cast<sockaddr*>(&addr), &len);

        m_socket = getUDPSocketFactory()->create(m_events);
        int result = 1;
        runOnIo([&] {
            result = m_socket->Open(AF_INET);
            if (result == 0) result = m_socket->Connect(SocketAddr("127.0.0.1", ntohs(addr.sin_port)));
        });
        ASSERT_EQ(result, 0);

        // Point the peer back at the socket.
        sockaddr_in local{};
        len = sizeof(local);
        getsockname(m_socket->fd(), reinterpret_cast<sockaddr*>(&local), &len);
        ASSERT_EQ(::connect(m_peer, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    }
    void TearDown() override {
        runOnIo([&] { m_socket.reset(); });
        ::close(m_peer);
    }

    int m_peer = -1;
    std::shared_ptr<testing::SocketEvents> m_events = std::make_shared<testing::SocketEvents>();
    std::shared_ptr<Socket> m_socket;
};

TEST_F(UdpSocketTest, DatagramsTravelBothWays) {
    int result = 0;
    runOnIo([&] { result = m_socket->Write(reinterpret_cast<const uint8_t*>("ping"), 4); });
    EXPECT_EQ(result, 4);
    char got[16] = {};
    EXPECT_EQ(::recv(m_peer, got, sizeof(got), 0), 4);

    auto buffer = std::make_shared<DataWrapper>(1500);
    runOnIo([&] { result = m_socket->Read(buffer); });
    EXPECT_EQ(result, kSocketErrIoPending);
    ASSERT_EQ(::send(m_peer, "pong!", 5, 0), 5);
    ASSERT_TRUE(waitUntil([&] { return m_events->reads() == 1; }));
    runOnIo([&] {
        EXPECT_EQ(buffer->length(), 5);
        EXPECT_EQ(std::memcmp(buffer->data(), "pong!", 5), 0);
    });
}

TEST_F(UdpSocketTest, EmptyDatagramIsNeitherDataNorError) {
    auto buffer = std::make_shared<DataWrapper>(1500);
    int result = 0;

    // Synchronous: an empty datagram alone reads as would-block.
    ASSERT_EQ(::send(m_peer, "", 0, 0), 0);
    ASSERT_TRUE(waitUntil([&] {
        pollfd p{m_socket->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    runOnIo([&] { result = m_socket->Read(buffer); });
    EXPECT_EQ(result, kSocketErrIoPending);

    // Pending: an empty datagram keeps the read waiting; the next real one
    // completes it.
    ASSERT_EQ(::send(m_peer, "", 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(m_events->reads(), 0);
    ASSERT_EQ(::send(m_peer, "data", 4, 0), 4);
    ASSERT_TRUE(waitUntil([&] { return m_events->reads() == 1; }));
    runOnIo([&] { EXPECT_EQ(buffer->length(), 4); });
    EXPECT_TRUE(m_events->errors().empty());

    // Synchronous: empty datagrams before a real one are skipped.
    ASSERT_EQ(::send(m_peer, "", 0, 0), 0);
    ASSERT_EQ(::send(m_peer, "next!", 5, 0), 5);
    runOnIo([&] { result = m_socket->Read(buffer); });
    if (result == kSocketErrIoPending) {  // not yet queued: the watch brings it
        ASSERT_TRUE(waitUntil([&] { return m_events->reads() == 2; }));
        runOnIo([&] { result = buffer->length(); });
    }
    EXPECT_EQ(result, 5);
    EXPECT_TRUE(m_events->errors().empty());
}

}  // namespace
}  // namespace brisel
