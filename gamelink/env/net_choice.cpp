/*
 * Ranks the usable adapters and returns one of them. chooseNetAdapter filters the list, classes
 * what is left through netTypeOf, and fills three slots held in order of preference, taking the
 * address text from chooseAddress. Nothing is kept between calls, so the result depends only on
 * the contents and order of the list passed in.
 */
#include "gamelink/env/net_choice.h"

#include <sys/socket.h>

namespace cg::client::env {

using morva::platform::NetAdapter;
using morva::platform::NetAddress;

int32_t netTypeOf(int ianaIfType) {
    switch (ianaIfType) {
        case 6:
        case 23:
        case 63:
        case 75:
        case 76:
        case 94:
        case 117:
            return kNetTypeWired;
        case 71:
            return kNetTypeWireless;
        default:
            return kNetTypeOther;
    }
}

std::string chooseAddress(const std::vector<NetAddress>& addresses) {
    std::string chosen;
    for (const NetAddress& a : addresses) {
        if (!a.preferred) continue;
        if (a.family == AF_INET) return a.text;
        // The scan goes on after an IPv6 match, because a later IPv4 address still takes
        // precedence; a later IPv6 address overwrites this one.
        if (a.family == AF_INET6) chosen = a.text;
    }
    return chosen;
}

NetChoice chooseNetAdapter(const std::vector<NetAdapter>& adapters) {
    // Windows' names of host-side virtual adapters, kept out like the
    // adapters without a bus device.
    static const char* const kIgnoredNames[] = {"VirtualBox Host-Only Network",
                                                "VMware Virtual Ethernet Adapter for VMnet"};
    NetChoice buckets[3];  // wired, wireless, other
    for (const NetAdapter& a : adapters) {
        if (!a.up || a.ifType == morva::platform::kIfTypeLoopback || !a.physical) continue;
        bool ignored = false;
        for (const char* name : kIgnoredNames) ignored |= a.name == name;
        if (ignored) continue;
        const int32_t type = netTypeOf(a.ifType);
        NetChoice& bucket = buckets[type == kNetTypeWired ? 0 : type == kNetTypeWireless ? 1 : 2];
        // The type doubles as the slot's "filled" mark. This works because netTypeOf never returns
        // kNetTypeNone, and it keeps the first adapter of a kind.
        if (bucket.type != kNetTypeNone) continue;
        bucket = {type, a.name, chooseAddress(a.addresses), a.mac};
    }
    for (const NetChoice& bucket : buckets)
        if (bucket.type != kNetTypeNone) return bucket;
    return {};
}

}  // namespace cg::client::env
