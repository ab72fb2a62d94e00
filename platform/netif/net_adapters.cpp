/*
 * Builds the list of network adapters from sysfs and collects the machine's IP addresses. The two
 * public functions are separate steps: readSystemAddresses asks getifaddrs and adds IPv6 states
 * from the given root, and its map can then be handed to readNetAdapters, which joins it to the
 * interfaces by name. Link kind, physical backing and hardware address are worked out by helpers
 * from each interface's directory. No state is kept, so a caller may also pass a map of its own.
 */
#include "platform/netif/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

namespace morva::platform {

namespace {

// IFA_F_* address flags of if_inet6 that make an address not preferred.
constexpr unsigned kIfaOptimistic = 0x04;
constexpr unsigned kIfaDadFailed = 0x08;
constexpr unsigned kIfaDeprecated = 0x20;
constexpr unsigned kIfaTentative = 0x40;

// Wi-Fi interfaces usually report the Ethernet link type, so the number alone cannot tell them
// apart. Any one of three signs is enough: a wireless directory, a phy80211 entry or the wlan
// device type in uevent.
int ianaType(const FileTree& files, const std::string& dir, long long arphrd) {
    const bool wireless =
        files.exists(dir + "/wireless") || files.exists(dir + "/phy80211") ||
        files.readAttribute(dir + "/uevent").value_or("").find("DEVTYPE=wlan") != std::string::npos;
    switch (arphrd) {
        case ARPHRD_ETHER:
            return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_RADIOTAP:
            return kIfTypeIeee80211;
        case ARPHRD_PPP:
            return kIfTypePpp;
        case ARPHRD_LOOPBACK:
            return kIfTypeLoopback;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        // Links without a hardware header, such as tun devices, report this type and are grouped
        // with the tunnels.
        case ARPHRD_NONE:
            return kIfTypeTunnel;
        default:
            return kIfTypeOther;
    }
}

// Walks from the interface's device towards the root of /sys/devices: a PCI
// or USB bus on the way makes it physical. Virtual interfaces have no device.
bool isPhysical(const FileTree& files, const std::string& dir) {
    std::string device = files.resolve(dir + "/device");
    // The 13 characters are the prefix with its closing slash, so the walk ends on reaching
    // /sys/devices itself. An empty path, from an interface without a device, never enters the
    // loop.
    while (device.size() > 1 && device.compare(0, 13, "/sys/devices/") == 0) {
        const std::string bus = files.linkName(device + "/subsystem");
        if (bus == "pci" || bus == "usb") return true;
        // Drops the last path component, so the path gets shorter each round. For a virtio adapter
        // the first bus is virtio, and its parent, a PCI function, then gives the match.
        device.resize(device.rfind('/'));
    }
    return false;
}

// Keeps the hex digits and drops the separators: "00:D8:61:AA:BB:01" becomes "00d861aabb01".
std::string hexMac(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    }
    // An address of zeros, as loopback has, counts as none; so does text without any hex digit.
    if (out.find_first_not_of('0') == std::string::npos) return {};
    return out;
}

}  // namespace

std::vector<NetAdapter> readNetAdapters(const FileTree& files, const NetAddressMap& addresses) {
    std::vector<NetAdapter> adapters;
    for (const auto& name : files.list("sys/class/net")) {
        const std::string dir = "sys/class/net/" + name;
        const auto arphrd = files.readNumber(dir + "/type");
        // Passes over entries that are not interfaces, such as the bonding_masters file, which
        // have no type to read.
        if (!arphrd) continue;
        NetAdapter adapter;
        adapter.name = name;
        adapter.ifIndex = static_cast<int>(files.readNumber(dir + "/ifindex").value_or(0));
        adapter.ifType = ianaType(files, dir, *arphrd);
        adapter.up = files.readAttribute(dir + "/operstate").value_or("") == "up";
        adapter.physical = isPhysical(files, dir);
        adapter.mac = hexMac(files.readAttribute(dir + "/address").value_or(""));
        if (const auto it = addresses.find(name); it != addresses.end()) adapter.addresses = it->second;
        adapters.push_back(std::move(adapter));
    }
    // Interfaces whose index could not be read have 0 and come first; the stable sort keeps equal
    // indexes in listing order.
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const NetAdapter& a, const NetAdapter& b) { return a.ifIndex < b.ifIndex; });
    return adapters;
}

NetAddressMap readSystemAddresses(const FileTree& files) {
    // if_inet6: address (32 hex digits), index, prefix, scope, flags, name.
    std::map<std::string, unsigned> v6Flags;
    if (const auto text = files.read("proc/net/if_inet6")) {
        std::istringstream lines(*text);
        std::string hex, index, prefix, scope, flags, name;
        while (lines >> hex >> index >> prefix >> scope >> flags >> name) {
            // With exactly 32 digits, the pairs taken below end at positions 30 and 31 and stay
            // inside the text.
            if (hex.size() != 32) continue;
            in6_addr address{};
            for (int i = 0; i < 16; ++i)
                address.s6_addr[i] =
                    static_cast<uint8_t>(std::strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
            char textAddress[INET6_ADDRSTRLEN];
            // Writing the address with inet_ntop gives the same spelling as the getifaddrs pass
            // below, so the two match as text. The interface name is part of the key because one
            // link-local address can exist on several interfaces.
            if (inet_ntop(AF_INET6, &address, textAddress, sizeof textAddress))
                v6Flags[name + " " + textAddress] =
                    static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
        }
    }

    NetAddressMap map;
    ifaddrs* list = nullptr;
    // On failure there is no list to free, and the result is an empty map.
    if (getifaddrs(&list) != 0) return map;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
        if (!it->ifa_addr || !it->ifa_name) continue;
        const int family = it->ifa_addr->sa_family;
        char text[64] = {};
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, text,
                      sizeof text);
        } else {
            // Skips other families, such as the packet entries that carry hardware addresses.
            continue;
        }
        NetAddress address;
        address.family = family;
        address.text = text;
        if (family == AF_INET6) {
            // The four flags make the mask 0x6c: flags 80 leave 0 and the address stays preferred,
            // flags 40 do not. An address with no entry in if_inet6 keeps the default, preferred.
            const auto flags = v6Flags.find(std::string(it->ifa_name) + " " + text);
            if (flags != v6Flags.end())
                address.preferred =
                    (flags->second & (kIfaOptimistic | kIfaDadFailed | kIfaDeprecated | kIfaTentative)) == 0;
        }
        map[it->ifa_name].push_back(std::move(address));
    }
    // Names and addresses were copied into strings above, so nothing in the map points into the
    // list.
    freeifaddrs(list);
    return map;
}

}  // namespace morva::platform
