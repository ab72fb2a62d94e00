#pragma once

// The player's crash-report client: the shared client of the suite
// (platform/crash/crash_client.h) with its extras, the release monitor and
// the self-raised fatal exception (platform/crash/crash_extras.h).

#include "platform/crash/crash_client.h"
#include "platform/crash/crash_extras.h"
