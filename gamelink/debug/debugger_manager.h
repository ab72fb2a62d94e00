#pragma once

// The process-wide switchboard of the debuggers. It names the dump folder of
// the current run ("<temp>/norvane/morva/client/dmp/<local time>_<ms>/"),
// binds debuggers to a combination of keyboard keys or to one exact
// game-controller state, and, while active, toggles a debugger (disable when
// enabled, else enable in the dump folder) when its combination completes or
// its controller state is reached.
//
// Key codes are the virtual-key codes 1 to 254 of the key-state table; any
// other code (0 included, which no key has: a one-key combination of 0 keeps
// its debuggers as bound) is ignored by onKeyState and never counts as down.
// A combination toggles once, on the key-down event that completes it: a
// repeated down event of a held key, another key, or a key going up toggles
// nothing. A controller binding toggles each time a state equal to it in all
// 12 bytes is passed.
//
// The manager never owns the debuggers: callers unbind them before they free
// them. Bindings made while inactive enable or disable the debugger at once
// as asked but toggle nothing until activate.
//
// Threads: every operation may be called from any thread; they are
// serialised by the manager. Toggling runs enable and disable (and the join
// of a dump file's writer) on the calling thread.

#include <cstdint>

#include "gamelink/debug/debugger.h"
#include "gamelink/debug/xinput_gamepad.h"
#include "gamelink/gamelink_export.h"

namespace cg::client::debug {

class GAMELINK_API IDebuggerManager {
public:
    virtual ~IDebuggerManager() = default;

    // Names the dump folder and clears the key and controller states; true.
    virtual bool activate() = 0;
    // Forgets every binding, the key and controller states and the folder
    // name (the next run gets a new folder). Enabled debuggers stay enabled.
    virtual void deactivate() = 0;
    // Binds `debugger` to a copy of `*state`, replacing its earlier
    // controller binding, after enabling it (enableNow) or disabling it.
    virtual void bind(IDebugger* debugger, const XINPUT_GAMEPAD* state, bool enableNow) = 0;
    // The same for the first `count` (1 to 10) codes of `keys`.
    virtual void bind(IDebugger* debugger, const int32_t* keys, int32_t count, bool enableNow) = 0;
    // Disables the debugger when enabled and drops its bindings.
    virtual void unbind(IDebugger* debugger) = 0;
    // `state` 1: the key went down; anything else: it went up. Recorded while
    // inactive too.
    virtual void onKeyState(int32_t key, int32_t state) = 0;
    virtual void onGameControllerState(const XINPUT_GAMEPAD* state) = 0;
    // The dump folder, named on first need; the text stays valid until
    // deactivate.
    virtual const char* getDumpDir() = 0;
};

class GAMELINK_API DebuggerManagerFactory {
public:
    // Built on first use; kept to process exit.
    static IDebuggerManager* instance();
};

}  // namespace cg::client::debug
