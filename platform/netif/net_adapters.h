#pragma once

// Network interfaces as adapters: the kind of link (as an IANA interface
// type), whether it is up, whether a physical bus device (PCI or USB, or a
// device sitting on one, such as a virtio function) backs it, its hardware
// address and its unicast addresses.
//
// Interface facts come from /sys/class/net under a system root; addresses come
// from the caller (readSystemAddresses on a real machine), so tests give their
// own. Nothing is kept between calls. Threads: any.

#include <map>
#include <string>
#include <vector>

#include "platform/sysfs/file_tree.h"

namespace morva::platform {

// IANA interface types used for adapters.
constexpr int kIfTypeOther = 1;
constexpr int kIfTypeEthernet = 6;
constexpr int kIfTypePpp = 23;
constexpr int kIfTypeLoopback = 24;
constexpr int kIfTypeIeee80211 = 71;
constexpr int kIfTypeTunnel = 131;

struct NetAddress {
    int family = 0;         // AF_INET or AF_INET6
    std::string text;       // as inet_ntop writes it
    bool preferred = true;  // false while tentative, optimistic, deprecated or after a failed duplicate check
};

// Unicast addresses by interface name, each list in the system's order.
using NetAddressMap = std::map<std::string, std::vector<NetAddress>>;

struct NetAdapter {
    std::string name;  // interface name ("enp2s0"), also its friendly name
    int ifIndex = 0;
    int ifType = kIfTypeOther;
    bool up = false;        // operstate "up"
    bool physical = false;  // backed by a PCI or USB device
    std::string mac;        // two lower-case hex digits per byte, no separators; empty without one
    std::vector<NetAddress> addresses;
};

// Interfaces sorted by interface index.
std::vector<NetAdapter> readNetAdapters(const FileTree& files, const NetAddressMap& addresses);

// The machine's unicast addresses (getifaddrs), with the IPv6 address states
// of <root>/proc/net/if_inet6.
NetAddressMap readSystemAddresses(const FileTree& files);

}  // namespace morva::platform
