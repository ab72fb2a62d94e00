#pragma once

// Where a program's D-Bus session bus is, decided before any thread starts.
//
// Without DBUS_SESSION_BUS_ADDRESS and without a bus socket in
// $XDG_RUNTIME_DIR, libdbus falls back to "autolaunch:": it forks the
// calling process and runs dbus-launch in the child. Qt asks for the session
// bus on its own D-Bus thread as soon as the event loop starts (the
// accessibility bridge, on the main thread's behalf, which waits without a
// bound), so the fork happens while the program's other threads are busy.
// The child runs allocator calls between fork and exec; when another thread
// held an allocator lock at the fork (the sanitizers' allocators take no
// part in fork), the child spins for ever, libdbus reads its pipe for ever
// and the main thread never gets its event loop going.
//
// pinSessionBusAddress() names the standard place of the user's bus
// instead: "unix:path=<runtime folder>/bus", the runtime folder being
// $XDG_RUNTIME_DIR or, without it, /run/user/<uid>. A bus there is used as
// libdbus would have used it; no bus there fails the connection at once,
// and the program carries on without the bus, as it would after a failed
// autolaunch. An address already set is kept.
//
// The variable is inherited by the programs started from this one.
//
// Threads: call from main before any other thread runs (setenv).

#include <string>
#include <sys/types.h>

namespace morva::platform {

// The address to set; "" when `current` (DBUS_SESSION_BUS_ADDRESS, may be
// null) already names a bus. `runtimeFolder` ($XDG_RUNTIME_DIR, may be
// null or empty) falls back to /run/user/<uid>.
std::string sessionBusAddressFor(const char* current, const char* runtimeFolder, uid_t uid);

// The folder's path as a D-Bus address value: bytes other than
// [-0-9A-Za-z_/.\*] as %XX.
std::string escapeBusAddressValue(const std::string& value);

// Sets DBUS_SESSION_BUS_ADDRESS from this process's environment as
// sessionBusAddressFor says; true when it set it.
bool pinSessionBusAddress();

}  // namespace morva::platform
