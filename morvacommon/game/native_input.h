#pragma once

// The window-system input records that cross the game presentation
// interfaces. They stand where the Windows key message and raw-input record
// stood: the in-game frame fills them from its X events, the game window reads
// them. Plain values only, so that they can be built in tests without a
// display.

#include <cstdint>

// One key event of the in-game frame.
struct NativeKeyMessage {
    enum Type : int {
        KeyDown = 0,
        KeyUp = 1,
        // The key went down or up while Alt was held (the system variants).
        SysKeyDown = 2,
        SysKeyUp = 3,
    };
    Type type = KeyDown;
    uint32_t keycode = 0;     // X hardware key code (8..255)
    uint32_t state = 0;       // X modifier and lock state at the event
    bool autoRepeat = false;  // a repeated key-down of a key that is held
};

// One relative pointer motion of the raw mouse device, before acceleration.
struct NativeRawMouse {
    double dx = 0;  // device units to the right
    double dy = 0;  // device units down
};
