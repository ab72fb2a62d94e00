#pragma once

// Which adapter carries the machine's traffic: among physical adapters that
// are up (loopback never), the first wired one, else the first wireless one,
// else the first of any other kind; with its name, address and hardware
// address.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netif/net_adapters.h"

namespace cg::client::env {

constexpr int32_t kNetTypeNone = 0;
constexpr int32_t kNetTypeWired = 2;
constexpr int32_t kNetTypeWireless = 3;
constexpr int32_t kNetTypeOther = 4;

struct NetChoice {
    int32_t type = kNetTypeNone;
    std::string name;
    std::string ip;
    std::string mac;
};

// Wired: Ethernet, PPP, ISDN, ADSL and Gigabit Ethernet interface types;
// wireless: IEEE 802.11; anything else is other.
int32_t netTypeOf(int ianaIfType);
// The first preferred IPv4 address, else the last preferred IPv6 one, else "".
std::string chooseAddress(const std::vector<morva::platform::NetAddress>& addresses);
NetChoice chooseNetAdapter(const std::vector<morva::platform::NetAdapter>& adapters);

}  // namespace cg::client::env
