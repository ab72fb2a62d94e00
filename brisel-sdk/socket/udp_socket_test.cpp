#include "brisel-sdk/socket/udp_socket.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "brisel-sdk/socket/datagram_batch.h"
#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_factory.h"
#include "brisel-sdk/socket/socket_env_test_support.h"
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

// Several datagrams per call each way, in order; an empty datagram is a slot
// of length 0, never data, and a batch of nothing but empty ones is nothing.
TEST_F(UdpSocketTest, BatchesCarrySeveralDatagramsPerCallInOrder) {
    const std::vector<std::string> sent = {"one", "", "three", std::string(1400, 'x'), "five"};
    for (const std::string& d : sent) ASSERT_EQ(::send(m_peer, d.data(), d.size(), 0), ssize_t(d.size()));

    auto batch = std::make_shared<DatagramBatch>(8, 1500);
    int result = 0;
    std::vector<std::string> got;
    auto take = [&] {
        for (int i = 0; i < batch->size(); ++i)
            if (batch->length(i) > 0)
                got.emplace_back(reinterpret_cast<const char*>(batch->data(i)), batch->length(i));
    };
    runOnIo([&] {
        result = m_socket->ReadBatch(batch);
        take();
    });
    EXPECT_EQ(result, 5);  // loopback queues each datagram before send returns
    EXPECT_EQ(got, (std::vector<std::string>{"one", "three", std::string(1400, 'x'), "five"}));

    // Nothing waiting: the batch is kept and filled once datagrams arrive.
    got.clear();
    runOnIo([&] { result = m_socket->ReadBatch(batch); });
    EXPECT_EQ(result, kSocketErrIoPending);
    ASSERT_EQ(::send(m_peer, "", 0, 0), 0);
    ASSERT_EQ(::send(m_peer, "late", 4, 0), 4);
    ASSERT_TRUE(waitUntil([&] { return m_events->reads() == 1; }));
    runOnIo([&] { take(); });
    EXPECT_EQ(got, (std::vector<std::string>{"late"}));

    // Only empty datagrams read as would-block.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(m_peer, "", 0, 0), 0);
    runOnIo([&] { result = m_socket->ReadBatch(batch); });
    EXPECT_EQ(result, kSocketErrIoPending);
    EXPECT_TRUE(m_events->errors().empty());

    // Out: the whole batch in order, from the index asked.
    DatagramBatch out(8, 1500);
    for (const std::string& d : {std::string("a"), std::string("bb"), std::string(1400, 'c')})
        ASSERT_TRUE(out.append(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size())));
    EXPECT_FALSE(out.append(reinterpret_cast<const uint8_t*>("x"), 1501));
    runOnIo([&] { result = m_socket->WriteBatch(out, 1); });
    EXPECT_EQ(result, 2);
    char buffer[1500];
    EXPECT_EQ(::recv(m_peer, buffer, sizeof(buffer), 0), 2);
    EXPECT_EQ(::recv(m_peer, buffer, sizeof(buffer), 0), 1400);
    runOnIo([&] { result = m_socket->WriteBatch(out, 3); });
    EXPECT_EQ(result, kSocketErrInvalidArgument);
}

// A refused destination: the refusal (an error the system keeps on the
// socket once the port's answer is in) reaches the next batch send that meets
// it, or else the pending batch read.
TEST_F(UdpSocketTest, BatchCallsReportTheRefusedPort) {
    ::close(m_peer);  // nothing listens at the socket's peer any more
    m_peer = -1;
    auto batch = std::make_shared<DatagramBatch>(4, 1500);
    int result = 0;
    runOnIo([&] { result = m_socket->ReadBatch(batch); });
    ASSERT_EQ(result, kSocketErrIoPending);

    // One datagram per call: a call that sent part of a batch returns its
    // count and the system drops the error it met after that part.
    DatagramBatch out(4, 1500);
    ASSERT_TRUE(out.append(reinterpret_cast<const uint8_t*>("ping"), 4));
    ASSERT_TRUE(waitUntil([&] {
        runOnIo([&] { result = m_socket->WriteBatch(out, 0); });
        EXPECT_TRUE(result == kSocketErrConnectionRefused || result == 1) << result;
        return result == kSocketErrConnectionRefused || !m_events->errors().empty();
    }));
    for (int code : m_events->errors()) EXPECT_EQ(code, kSocketErrConnectionRefused);
}

}  // namespace
}  // namespace brisel
