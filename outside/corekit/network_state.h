#pragma once

// Whether the machine has a network connection it could use, and the wall
// clock in UTC milliseconds.
//
// IsNetworkOK looks at the interfaces once per call (getifaddrs): true when
// at least one interface is up, is not a loopback interface and carries an
// IPv4 or IPv6 address. It says nothing about reaching any host.
//
// Threads: any thread.

#include "outside/corekit/corekit_export.h"

#include <cstdint>

struct ifaddrs;

namespace corekit {

COREKIT_API bool IsNetworkOK();

// The rule of IsNetworkOK applied to a list as getifaddrs gives it (null:
// false), so it can be checked against made-up interfaces.
COREKIT_API bool HasUsableInterface(const ifaddrs* list);

// Milliseconds since 1970-01-01 UTC of the system's wall clock (which may
// step); 0 for a clock set before 1970.
COREKIT_API uint64_t CGGetCurrentUTCMSec();

}  // namespace corekit
