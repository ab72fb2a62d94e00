/*
 * Runs a table of texts and ports through the constructor and compares validity and printed form,
 * then checks the byte layout and the socket structure for one address. A refused entry must print
 * as the zero endpoint even when only its port was bad.
 */
#include "brisel-sdk/common/socket_addr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace {

TEST(SocketAddr, ParsesDottedAddressesAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        int port;
        bool valid;
        const char* withPort;  // toString(true)
    } cases[] = {
        {"10.1.2.3:80", 20008, true, "10.1.2.3:20008"},
        {"127.0.0.1", 1, true, "127.0.0.1:1"},
        {"255.255.255.255", 65535, true, "255.255.255.255:65535"},
        {"0.0.0.0", 0, true, "0.0.0.0:0"},
        // Not a dotted IPv4 address: the all-zero address, and refused.
        {"proxy", 80, false, "0.0.0.0:0"},
        {"localhost", 80, false, "0.0.0.0:0"},
        {"300.1.2.3", 80, false, "0.0.0.0:0"},
        {"1.2.3", 80, false, "0.0.0.0:0"},
        {"1.2.3.4.5", 80, false, "0.0.0.0:0"},
        {"1.2.3.-4", 80, false, "0.0.0.0:0"},
        {"1.2.3.4x", 80, false, "0.0.0.0:0"},
        {"", 80, false, "0.0.0.0:0"},
        {":80", 80, false, "0.0.0.0:0"},
        {"::1", 80, false, "0.0.0.0:0"},
        // Ports that do not fit 16 bits.
        {"1.2.3.4", 65536, false, "0.0.0.0:0"},
        {"1.2.3.4", -1, false, "0.0.0.0:0"},
    };
    for (const Case& c : cases) {
        brisel::SocketAddr addr(c.text, c.port);
        EXPECT_EQ(addr.isValid(), c.valid) << c.text << " " << c.port;
        EXPECT_EQ(std::string(addr.toString(true)), c.withPort) << c.text << " " << c.port;
    }
    // The constructor must refuse null before it searches the text for a colon.
    brisel::SocketAddr none(nullptr, 80);
    EXPECT_FALSE(none.isValid());
    EXPECT_STREQ(none.toString(false), "0.0.0.0");
}

TEST(SocketAddr, StoresTheMappedFormAndFillsSockaddrIn) {
    brisel::SocketAddr addr("192.168.7.9", 20008);
    // Ten zero bytes, two of 0xFF, then the four numbers in reading order.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 7, 9};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(addr.address()[i], mapped[i]) << i;
    EXPECT_EQ(addr.port(), 20008);
    EXPECT_STREQ(addr.toString(false), "192.168.7.9");

    sockaddr_in sin{};
    addr.toSockaddrIn(&sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    // Converted back first: on a little-endian machine the raw field holds 20008 with its two
    // bytes swapped.
    EXPECT_EQ(ntohs(sin.sin_port), 20008);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "192.168.7.9");
    // Nothing to compare; the call only has to return without writing through the null pointer.
    addr.toSockaddrIn(nullptr);
}

}  // namespace
