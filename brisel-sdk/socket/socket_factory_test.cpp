/*
 * Tests how factories are chosen and what a socket answers before Open and after Close. The first
 * test only compares factory pointers. The second makes a socket of each type and takes it through
 * closed, open and closed again on the input/output thread.
 */
#include "brisel-sdk/socket/socket_factory.h"

#include "brisel-sdk/common/brisel_errors.h"
#include "brisel-sdk/socket/socket_env_test_support.h"
#include "brisel-sdk/socket/socket_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace brisel {
namespace {

TEST(SocketFactoryTest, ChoosesTheFactoryBySocketType) {
    EXPECT_EQ(getSocketFactory(0), nullptr);
    EXPECT_EQ(getSocketFactory(3), nullptr);
    // Fatal, because the equality checks below would also hold if both sides were null.
    ASSERT_NE(getSocketFactory(kSocketTypeTcp), nullptr);
    EXPECT_EQ(getSocketFactory(kSocketTypeTcp), getSocketFactory(kSocketTypeTcp));
    EXPECT_EQ(getSocketFactory(kSocketTypeTcp), getTCPSocketFactory());
    EXPECT_EQ(getSocketFactory(kSocketTypeUdp), getUDPSocketFactory());
    EXPECT_NE(getSocketFactory(kSocketTypeTcp), getSocketFactory(kSocketTypeUdp));
}

TEST(SocketFactoryTest, MakesClosedSocketsThatRefuseWorkUntilOpened) {
    auto events = std::make_shared<testing::SocketEvents>();
    for (int type : {kSocketTypeTcp, kSocketTypeUdp}) {
        std::shared_ptr<Socket> socket = getSocketFactory(type)->create(events);
        // Sockets are used on the input/output thread only.
        testing::runOnIo([&] {
            // A failed ASSERT leaves only this lambda, so the loop still tries the next type.
            ASSERT_TRUE(socket);
            EXPECT_EQ(socket->fd(), -1);
            uint8_t byte = 0;
            EXPECT_EQ(socket->Write(&byte, 1), kSocketErrNotOpen) << type;
            EXPECT_EQ(socket->Read(std::make_shared<DataWrapper>(16)), kSocketErrNotOpen) << type;
            // Asked while the socket is closed, yet the answer is the not-supported code and not
            // kSocketErrNotOpen.
            EXPECT_EQ(socket->bindToNetwork(7), kSocketErrNotSupported) << type;
            ASSERT_EQ(socket->Open(AF_INET), 0) << type;
            EXPECT_GE(socket->fd(), 0);
            socket->Close();
            EXPECT_EQ(socket->fd(), -1);
            EXPECT_EQ(socket->Write(&byte, 1), kSocketErrNotOpen) << type;
            EXPECT_EQ(socket->Read(std::make_shared<DataWrapper>(16)), kSocketErrNotOpen) << type;
        });
    }
}

}  // namespace
}  // namespace brisel
