/*
 * Judges network availability from the local interface list alone and reads the wall clock.
 * IsNetworkOK fetches the list, lets HasUsableInterface search it and frees it again; a failed
 * fetch counts as no network.
 */
#include "outside/corekit/network_state.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>

namespace corekit {

bool HasUsableInterface(const ifaddrs* list) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so this must precede the family
        // check.
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        return true;
    }
    return false;
}

bool IsNetworkOK() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    const bool usable = HasUsableInterface(list);
    freeifaddrs(list);
    return usable;
}

uint64_t CGGetCurrentUTCMSec() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    // A negative count would turn into a huge value when cast to unsigned.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace corekit
