/*
 * Checks the adapter and address choices with tables of cases. The adapter helper builds the
 * inputs, and a loop in each test runs its table through chooseNetAdapter or chooseAddress, with
 * the case name attached to a failure.
 */
#include "gamelink/env/net_choice.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace cg::client::env {
namespace {

using morva::platform::NetAdapter;
using morva::platform::NetAddress;

// The defaults describe a usable adapter, so a case spells out only what disqualifies it. The
// hardware address is derived from the name, which lets the test see that both fields came from
// the same adapter.
NetAdapter adapter(const char* name, int ifType, std::vector<NetAddress> addresses = {}, bool physical = true,
                   bool up = true) {
    NetAdapter a;
    a.name = name;
    a.ifType = ifType;
    a.up = up;
    a.physical = physical;
    a.mac = std::string("mac-") + name;
    a.addresses = std::move(addresses);
    return a;
}

// In the case of virtual and down adapters, docker0 drops out as not physical and eth0 as down,
// which leaves ppp0, whose type 23 counts as wired. Types 1 and 131 both fall to the default
// class, so ib0 wins by coming first.
TEST(NetChoice, WiredBeforeWirelessBeforeOther) {
    const struct {
        const char* name;
        std::vector<NetAdapter> adapters;
        int32_t type;
        const char* adapter;
    } cases[] = {
        {"ethernet and wlan", {adapter("wlan0", 71), adapter("eth0", 6)}, kNetTypeWired, "eth0"},
        {"host-only adapter ignored",
         {adapter("VirtualBox Host-Only Network", 6), adapter("wlan0", 71)},
         kNetTypeWireless,
         "wlan0"},
        {"VMware adapter ignored",
         {adapter("VMware Virtual Ethernet Adapter for VMnet", 6)},
         kNetTypeNone,
         ""},
        {"virtual and down adapters skipped",
         {adapter("docker0", 6, {}, false), adapter("eth0", 6, {}, true, false), adapter("ppp0", 23)},
         kNetTypeWired,
         "ppp0"},
        {"first of a bucket wins", {adapter("eth0", 6), adapter("eth1", 117)}, kNetTypeWired, "eth0"},
        {"other kinds last", {adapter("ib0", 1), adapter("tun0", 131)}, kNetTypeOther, "ib0"},
        {"loopback never", {adapter("lo", 24)}, kNetTypeNone, ""},
        {"nothing", {}, kNetTypeNone, ""},
    };
    for (const auto& c : cases) {
        const NetChoice choice = chooseNetAdapter(c.adapters);
        EXPECT_EQ(choice.type, c.type) << c.name;
        EXPECT_EQ(choice.name, c.adapter) << c.name;
        // An empty expected adapter name means no choice, and then the hardware address must be
        // empty too.
        EXPECT_EQ(choice.mac, *c.adapter ? std::string("mac-") + c.adapter : "") << c.name;
    }
}

// The third field of an address is its preferred flag. In the tentative case the later IPv6
// address would win by position, but its false flag leaves the earlier one chosen.
TEST(NetChoice, FirstPreferredIpv4ElseLastPreferredIpv6) {
    const struct {
        const char* name;
        std::vector<NetAddress> addresses;
        const char* expected;
    } cases[] = {
        {"IPv6 only", {{AF_INET6, "fe80::1", true}, {AF_INET6, "2001:db8::2", true}}, "2001:db8::2"},
        {"IPv4 after IPv6",
         {{AF_INET6, "2001:db8::2", true}, {AF_INET, "10.0.0.5", true}, {AF_INET, "10.0.0.6", true}},
         "10.0.0.5"},
        {"tentative skipped",
         {{AF_INET6, "2001:db8::1", true}, {AF_INET6, "2001:db8::9", false}},
         "2001:db8::1"},
        {"none preferred", {{AF_INET6, "2001:db8::9", false}}, ""},
        {"none", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseAddress(c.addresses), c.expected) << c.name;
}

}  // namespace
}  // namespace cg::client::env
