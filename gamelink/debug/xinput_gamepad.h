#pragma once

// One game-controller state as the XInput gamepad record lays it out: 12
// bytes, compared and copied as bytes by the debugger manager.

#include <cstdint>

struct XINPUT_GAMEPAD {
    uint16_t wButtons;     // bit set of DebuggerInputGameControllerButtonType
    uint8_t bLeftTrigger;  // 0 to 255
    uint8_t bRightTrigger;
    int16_t sThumbLX;  // -32768 to 32767
    int16_t sThumbLY;
    int16_t sThumbRX;
    int16_t sThumbRY;
};
static_assert(sizeof(XINPUT_GAMEPAD) == 12, "the controller state is compared as its 12 bytes");
