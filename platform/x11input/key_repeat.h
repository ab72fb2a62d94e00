#pragma once

// How the X server repeats a held key for one client connection.
//
// By default a held key comes as a release and a press at every repeat. A
// reader that takes events as they arrive cannot always tell that pair from
// a user who lets go and presses again: on a busy machine the release is
// read before its press has come in, and the key looks released. With XKB's
// detectable auto-repeat the server sends the repeats as presses alone and
// the one release when the key is let go, so a release always means one.
//
// The setting belongs to the connection: every window of the client gets
// it, until the connection closes.
//
// Threads: the thread that owns the connection (it waits for the reply).

#include <xcb/xcb.h>

namespace morva::platform::x11input {

// Turns detectable auto-repeat on (or off) for `connection`; true when the
// server says the setting is now as asked, false without XKB or when the
// server does not support it. The connection is not owned.
bool setDetectableAutoRepeat(xcb_connection_t* connection, bool on);

}  // namespace morva::platform::x11input
